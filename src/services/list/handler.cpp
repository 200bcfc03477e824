/*
 * Wraps the two listing calls into service results. Each method lets the service write straight
 * into the result's payload, then turns the returned code into the result's status. The invoked
 * object is used only for the log line.
 */
#include "services/list/handler.h"

#include "core/root_logger.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities {

namespace {
const nlohmann::json NULL_JSON;
const std::string CLASS_NAME = "ListHistorizedEntities::Handler";
}  // namespace

// Keeps only the address, so the service must outlive the handler.
Handler::Handler(Service& service) : service(&service) {}

nuv::kelm::VerdanKELMServiceResult Handler::OnInvokeListMeasurementsService(
    const nuv::kelm::VerdanKELMObject& object, const nuv::kelm::VerdanKELMInvokeParameters& parameters)
{
    NUVL_LOG(6, "[%lu][%s] %s: Invoke data '%s'", "OnInvokeListMeasurementsService",
             nuvl::Log::Bounded(object.payload.dump()).c_str());
    nuv::kelm::VerdanKELMServiceResult result;
    const nuv::kelm::StatusCode code = service->GetHistorizedMeasurements(parameters, result.returnValue.payload);
    // The result is returned on failure too, with the error in its status; the service leaves the
    // payload untouched in that case.
    result.status.FromStatusCode(code);
    return result;
}

nuv::kelm::VerdanKELMServiceResult Handler::OnInvokeListDevicesService(
    const nuv::kelm::VerdanKELMObject& object, const nuv::kelm::VerdanKELMInvokeParameters& /*parameters*/)
{
    NUVL_LOG(6, "[%lu][%s] %s: Invoke data '%s'", "OnInvokeListDevicesService",
             nuvl::Log::Bounded(object.payload.dump()).c_str());
    nuv::kelm::VerdanKELMServiceResult result;
    const nuv::kelm::StatusCode code = service->GetHistorizedDevices(result.returnValue.payload);
    result.status.FromStatusCode(code);
    return result;
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities
