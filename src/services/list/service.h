#pragma once
#include "database/manager.h"
#include "graph/kelm_object.h"
#include "graph/service_result.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities {

class Service {
public:
    explicit Service(Database::Manager& manager);
    virtual ~Service() = default;
    virtual nuv::kelm::StatusCode GetHistorizedMeasurements(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                           nlohmann::json& response);
    virtual nuv::kelm::StatusCode GetHistorizedDevices(nlohmann::json& response);

private:
    Database::Manager* manager;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities
