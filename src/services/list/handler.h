#pragma once
#include "graph/kelm_object.h"
#include "graph/service_result.h"
#include "services/list/service.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities {

// Entry of the two listing services: builds the service result around the service's answer.
class Handler {
public:
    explicit Handler(Service& service);
    virtual ~Handler() = default;

    nuv::kelm::VerdanKELMServiceResult OnInvokeListMeasurementsService(
        const nuv::kelm::VerdanKELMObject& object, const nuv::kelm::VerdanKELMInvokeParameters& parameters);
    // The parameters are not read.
    nuv::kelm::VerdanKELMServiceResult OnInvokeListDevicesService(
        const nuv::kelm::VerdanKELMObject& object, const nuv::kelm::VerdanKELMInvokeParameters& parameters);

private:
    Service* service;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities
