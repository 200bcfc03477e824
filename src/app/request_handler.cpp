/*
 * Answers the requests made on the extension: a read gets OK, an update is refused as unsupported,
 * and an invocation is routed by the object's name or class. OnInvoke tests the name first, for
 * the diagnostic service, then compares the class with four service names and lets the query or
 * listing handler compute the answer. The handler holds only references to these objects and keeps
 * no state between calls.
 */
#include "app/request_handler.h"

#include "core/root_logger.h"
#include "services/query/names.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::VerdanExtension {

namespace {
const nlohmann::json NULL_JSON = nullptr;
const std::string CLASS_NAME = "VerdanExtension::Handler";
}  // namespace

using nuv::kelm::VerdanKELMInvokeParameters;
using nuv::kelm::VerdanKELMObject;
using nuv::kelm::VerdanKELMServiceResult;
using nuv::kelm::VerdanKELMStatus;

// Stores references only, so the three objects must outlive the handler; Application declares them
// before it.
Handler::Handler(AutoDiagnostic::Service& autoDiagnosticService, VerdanService::Query::Handler& queryHandler,
                 VerdanService::ListHistorizedEntities::Handler& listingHandler)
    : autoDiagnosticService(autoDiagnosticService), queryHandler(queryHandler), listingHandler(listingHandler)
{
}

// The status is the whole answer: no stored data is looked up.
VerdanKELMStatus Handler::OnRead(const VerdanKELMObject& object)
{
    NUVL_LOG(6, "[%lu][%s] %s: Read data %s", "OnRead", nuvl::Log::Bounded(object.payload.dump()).c_str());
    return VerdanKELMStatus(VerdanKELMStatus::STD_INF_OK);
}

// The object is logged and left as it is; each update gets the same refusal, whatever its payload.
VerdanKELMStatus Handler::OnUpdate(const VerdanKELMObject& object)
{
    NUVL_LOG(6, "[%lu][%s] %s: Update data %s", "OnUpdate", nuvl::Log::Bounded(object.payload.dump()).c_str());
    return VerdanKELMStatus(VerdanKELMStatus::STD_ERR_UNSUPPORTED_SERVICE);
}

VerdanKELMServiceResult Handler::OnInvoke(const VerdanKELMObject& object, const VerdanKELMInvokeParameters& parameters)
{
    VerdanKELMServiceResult result;
    const std::string className = object.GetClassName();
    const std::string name = object.GetName();
    NUVL_LOG(6, "[%lu][%s] %s: Invoke data '%s'", "OnInvoke", nuvl::Log::Bounded(object.payload.dump()).c_str());

    // The name decides before the class does, so an object with this name launches the diagnostic
    // even if its class is one of the query services.
    if (name == Vocabulary::START_LOCAL_AUTO_DIAG_SERVICE) {
        NUVL_LOG(6, "[%lu][%s] %s: Start local auto diagnostic service", "OnInvoke");
        const nuv::kelm::StatusCode code = autoDiagnosticService.Launch();
        // Only the status comes from Launch; content type, return value and exception stay as
        // constructed.
        result.status.FromStatusCode(code);
        return result;
    }

    // The entry's answer replaces all four fields of ours; its documents are moved, not copied,
    // since the entry's result is dropped right after.
    const auto adopt = [&result](VerdanKELMServiceResult&& entryResult) {
        result.status = entryResult.status;
        result.contentType = entryResult.contentType;
        // entryResult has a name, so inside the lambda it is an lvalue; without std::move these
        // two lines would copy the documents.
        result.returnValue.payload = std::move(entryResult.returnValue.payload);
        result.exception.payload = std::move(entryResult.exception.payload);
    };
    namespace Names = VerdanService::Query;
    // The whole class name must match, and one branch at most runs. For instance, a class equal to
    // LIST_HISTORIZED_DEVICES_SERVICE falls through the first three tests and goes to
    // listingHandler.
    if (className == Names::CONTINUOUS_DATA_QUERY_SERVICE) {
        adopt(queryHandler.OnInvokeContinuousDataQueryService(object, parameters));
    } else if (className == Names::INTEGRATED_DATA_QUERY_SERVICE) {
        adopt(queryHandler.OnInvokeIntegratedDataQueryService(object, parameters));
    } else if (className == Names::LIST_HISTORIZED_NUMERICAL_MEASUREMENTS_SERVICE) {
        adopt(listingHandler.OnInvokeListMeasurementsService(object, parameters));
    } else if (className == Names::LIST_HISTORIZED_DEVICES_SERVICE) {
        adopt(listingHandler.OnInvokeListDevicesService(object, parameters));
    } else {
        // An unknown class still gets an answer: this status, with the other three fields as
        // constructed.
        result.status = VerdanKELMStatus(VerdanKELMStatus::STD_ERR_UNSUPPORTED_SERVICE);
        NUVL_LOG(6, "[%lu][%s] %s: Cannot find service [%s] in historization", "OnInvoke",
                 nuvl::Log::Bounded(className).c_str());
    }
    return result;
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanExtension
