/*
 * Answers the continuous and the integrated data query by running one shared template with the
 * classes of the query in question. Each entry point logs the invocation document, then passes the
 * invoke parameters and the result's return value to its handling method. The worker builds typed
 * parameters first and runs the queries second, both on the same database, and the answers go
 * straight into an array inside the returned document. The two phases translate their status codes
 * separately, so the same code can yield a different status in each. Parser, builder and services
 * live for one call; only the database is shared between calls.
 */
#include "services/query/handler.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/root_logger.h"
#include "core/status.h"
#include "services/continuous/parameters.h"
#include "services/continuous/parameters_builder.h"
#include "services/continuous/parameters_parser.h"
#include "services/continuous/service.h"
#include "services/integrated/parameters.h"
#include "services/integrated/parameters_builder.h"
#include "services/integrated/parameters_parser.h"
#include "services/integrated/service.h"
#include "services/query/names.h"
#include "services/query/service.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

namespace {
const nlohmann::json NULL_JSON;
const std::string CLASS_NAME = "Query::Handler";

void LogInvokeData(const char* methodName, const nuv::kelm::VerdanKELMObject& object)
{
    // The document is dumped only when the line is produced.
    NUVL_LOG(6, "[%lu][%s] %s: Invoke data '%s'", methodName, nuvl::Log::Bounded(object.payload.dump()).c_str());
}

// The status of a query whose parameters could not be built.
nuv::kelm::VerdanKELMStatus StatusOfBuildCode(nuv::kelm::StatusCode buildCode)
{
    // Meant for codes other than OK: the switch has no case for OK, so it would come out as an
    // internal error.
    switch (buildCode) {
    case nuv::kelm::Code::INVALID_VALUE:
        return nuv::kelm::VerdanKELMStatus(nuv::kelm::VerdanKELMStatus::STD_ERR_INVALID_OBJECT_VALUE);
    case nuv::kelm::Code::MISSING_ARGUMENT:
        return nuv::kelm::VerdanKELMStatus(nuv::kelm::VerdanKELMStatus::STD_ERR_SERVICE_ARGUMENT_ERROR);
    // Counts as success for the client. HandleDataQuery pairs it with an empty answer list, so the
    // document still has its usual shape.
    case nuv::kelm::Code::NOTHING_TO_QUERY:
        return nuv::kelm::VerdanKELMStatus(nuv::kelm::VerdanKELMStatus::STD_INF_OK);
    case nuv::kelm::Code::FUTURE_DATE:
        return nuv::kelm::VerdanKELMStatus(nuv::kelm::VerdanKELMStatus::APP_ERR_FUTURE_DATE);
    default:
        return nuv::kelm::VerdanKELMStatus(nuv::kelm::VerdanKELMStatus::STD_ERR_INTERNAL_ERROR);
    }
}

// Gives two codes a status of their own and leaves the rest, success included, to FromStatusCode.
nuv::kelm::VerdanKELMStatus StatusOfExecutionCode(nuv::kelm::StatusCode executionCode)
{
    if (executionCode == nuv::kelm::Code::QUERY_EXECUTION_FAILED) {
        return nuv::kelm::VerdanKELMStatus(nuv::kelm::VerdanKELMStatus::APP_ERR_UNSUPPORTED_NODE);
    }
    if (executionCode == nuv::kelm::Code::INCOMPATIBLE_SAMPLING_PERIOD) {
        return nuv::kelm::VerdanKELMStatus(nuv::kelm::VerdanKELMStatus::APP_INF_INCOMPATIBLE_SAMPLING_PERIOD);
    }
    nuv::kelm::VerdanKELMStatus status;
    status.FromStatusCode(executionCode);
    return status;
}

// Sets the answer list to an empty array and hands out the array inside the document.
std::vector<nlohmann::json>& EmptyAnswerList(nuv::kelm::VerdanKELMReturn& returnValue)
{
    // The key is created when it is missing, and a null document becomes an object. A payload of
    // another JSON type, such as an array, makes this operator throw.
    nlohmann::json& list = returnValue.payload[DATAPOINTS_PER_MEASUREMENT_KEY];
    // Has to precede get_ref, which throws when the stored value is not an array. It also drops
    // entries left from an earlier use.
    list = nlohmann::json::array();
    return list.get_ref<nlohmann::json::array_t&>();
}

// One worker for both queries: the two differ only in their classes.
template <typename ParserT, typename BuilderT, typename ServiceT, typename ParametersT>
nuv::kelm::VerdanKELMStatus HandleDataQuery(nuvl::TimeSeriesDatabase::Rrd::Database& database,
                                            const nuv::kelm::VerdanKELMInvokeParameters& invokeParameters,
                                            nuv::kelm::VerdanKELMReturn& returnValue)
{
    ParserT parametersParser;
    BuilderT parametersBuilder(database);
    Query::Service queryService(database);
    // The service receives raw pointers to the three locals above. They are declared first and
    // therefore destroyed after it.
    ServiceT service(&parametersParser, &parametersBuilder, &queryService);
    ParametersT parameters;

    const nuv::kelm::StatusCode buildCode = service.BuildParameters(invokeParameters, parameters);
    if (buildCode != nuv::kelm::Code::OK) {
        // Just this code gets the empty list; after other build failures the worker leaves the
        // return value as it received it.
        if (buildCode == nuv::kelm::Code::NOTHING_TO_QUERY) {
            EmptyAnswerList(returnValue);
        }
        return StatusOfBuildCode(buildCode);
    }
    // The reference points into returnValue, so the payload must not be replaced while the queries
    // run. Since the array is set before execution, the key is present even when ExecuteQueries
    // fails.
    std::vector<nlohmann::json>& answers = EmptyAnswerList(returnValue);
    return StatusOfExecutionCode(service.ExecuteQueries(parameters, answers));
}

}  // namespace

Handler::Handler(nuvl::TimeSeriesDatabase::Rrd::Database& database) : database(database) {}

nuv::kelm::VerdanKELMServiceResult Handler::OnInvokeContinuousDataQueryService(
    const nuv::kelm::VerdanKELMObject& object, const nuv::kelm::VerdanKELMInvokeParameters& parameters)
{
    // The object serves this log line alone; the query itself is driven by the parameters.
    LogInvokeData("OnInvokeContinuousDataQueryService", object);
    nuv::kelm::VerdanKELMServiceResult result;
    // Status and return value are filled by the same call, so a failed query still hands back
    // whatever was written to the document.
    result.status = HandleContinuousDataQuery(parameters, result.returnValue);
    return result;
}

nuv::kelm::VerdanKELMServiceResult Handler::OnInvokeIntegratedDataQueryService(
    const nuv::kelm::VerdanKELMObject& object, const nuv::kelm::VerdanKELMInvokeParameters& parameters)
{
    LogInvokeData("OnInvokeIntegratedDataQueryService", object);
    nuv::kelm::VerdanKELMServiceResult result;
    result.status = HandleIntegratedDataQuery(parameters, result.returnValue);
    return result;
}

nuv::kelm::VerdanKELMStatus Handler::HandleContinuousDataQuery(
    const nuv::kelm::VerdanKELMInvokeParameters& parameters, nuv::kelm::VerdanKELMReturn& returnValue)
{
    return HandleDataQuery<ContinuousDataQuery::ParametersParser, ContinuousDataQuery::ParametersBuilder,
                           ContinuousDataQuery::Service, ContinuousDataQuery::Parameters>(database, parameters,
                                                                                          returnValue);
}

nuv::kelm::VerdanKELMStatus Handler::HandleIntegratedDataQuery(
    const nuv::kelm::VerdanKELMInvokeParameters& parameters, nuv::kelm::VerdanKELMReturn& returnValue)
{
    return HandleDataQuery<IntegratedDataQuery::ParametersParser, IntegratedDataQuery::ParametersBuilder,
                           IntegratedDataQuery::Service, IntegratedDataQuery::Parameters>(database, parameters,
                                                                                          returnValue);
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
