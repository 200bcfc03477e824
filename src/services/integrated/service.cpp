/*
 * Runs an integrated query in two steps: BuildParameters parses the payload and builds the
 * parameters, and ExecuteQueries sends each measurement to the query service. The caller makes
 * both calls and should go on to the second only when the first returns OK, since a failed build
 * can leave a partly filled Parameters.
 */
#include "services/integrated/service.h"

#include <set>
#include <string>

#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery {

Service::Service(ParametersParser* parametersParser, ParametersBuilder* parametersBuilder,
                 Query::Service* queryService)
    : parametersParser(parametersParser), parametersBuilder(parametersBuilder), queryService(queryService)
{
}

nuv::kelm::StatusCode Service::BuildParameters(const nuv::kelm::VerdanKELMInvokeParameters& invokeParameters,
                                               Parameters& parameters)
{
    std::string startDate;
    std::string endDate;
    std::string timeZone;
    std::string interval;
    std::set<std::string> measurementIds;
    const nuv::kelm::StatusCode rc = parametersParser->ParseInvokeParameters(invokeParameters, startDate, endDate,
                                                                             timeZone, interval, measurementIds);
    if (rc != nuv::kelm::Code::OK) {
        return rc;
    }
    // The parsed strings live only for this call; what the queries need is kept in parameters.
    return parametersBuilder->Build(startDate, endDate, timeZone, interval, measurementIds, parameters);
}

nuv::kelm::StatusCode Service::ExecuteQueries(const Parameters& parameters, std::vector<nlohmann::json>& results)
{
    // Every measurement gets its entry; the last failing one decides the code.
    nuv::kelm::StatusCode result = nuv::kelm::Code::OK;
    for (const MeasurementParameter& measurement : parameters.measurements) {
        const nuv::kelm::StatusCode rc =
            queryService->ProcessQuery(measurement.entity, measurement.timeWindow, parameters.interval, results);
        // A later OK does not clear an earlier failure: OK, INVALID_VALUE, OK gives INVALID_VALUE.
        // An empty list gives OK.
        if (rc != nuv::kelm::Code::OK) {
            result = rc;
        }
    }
    return result;
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery
