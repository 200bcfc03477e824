#include "services/list/handler.h"

// Placeholder until the listings land.
namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities {

Handler::Handler(Service& service) : service(&service) {}

nuv::kelm::VerdanKELMServiceResult Handler::OnInvokeListMeasurementsService(
    const nuv::kelm::VerdanKELMObject&, const nuv::kelm::VerdanKELMInvokeParameters&)
{
    return {};
}

nuv::kelm::VerdanKELMServiceResult Handler::OnInvokeListDevicesService(
    const nuv::kelm::VerdanKELMObject&, const nuv::kelm::VerdanKELMInvokeParameters&)
{
    return {};
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities
