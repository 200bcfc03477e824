#include "services/list/service.h"

// Placeholder until the listings land.
namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities {

Service::Service(Database::Manager& manager) : manager(&manager) {}
nuv::kelm::StatusCode Service::GetHistorizedMeasurements(const nuv::kelm::VerdanKELMInvokeParameters&,
                                                        nlohmann::json&)
{
    return 1;
}
nuv::kelm::StatusCode Service::GetHistorizedDevices(nlohmann::json&) { return 1; }

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities
