/*
 * Reads a continuous query's payload into plain text fields by chaining two shared query parsers:
 * first the measurement ids, then the start date, end date and time zone. The dates are looked at
 * only once the ids are accepted, so a payload with both parts bad reports the code of the ids.
 */
#include "services/continuous/parameters_parser.h"

#include "core/root_logger.h"
#include "services/query/parameters_parser.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::ContinuousDataQuery {

namespace {
const std::string CLASS_NAME = "ContinuousDataQuery::ParametersParser";
}  // namespace

nuv::kelm::StatusCode ParametersParser::ParseInvokeParameters(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                              std::string& startDate, std::string& endDate,
                                                              std::string& timeZone,
                                                              std::set<std::string>& measurementIds)
{
    NUVL_LOG(6, "[%lu][%s] %s: Parse continuous data query parameters [%s]", "ParseInvokeParameters",
             nuvl::Log::Bounded(parameters.payload.dump()).c_str());
    const nuv::kelm::StatusCode code = Query::ParametersParser::ParseMeasurementsElement(parameters, measurementIds);
    // Only a failure of the ids is logged by this method; a date failure goes back to the caller
    // as the bare code.
    if (code != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Unable to parse continuous data query parameters [%s]", "ParseInvokeParameters",
                 nuvl::Log::Bounded(parameters.payload.dump()).c_str());
        return code;
    }
    // The code of the date step is the result of the whole parse.
    return Query::ParametersParser::ParseDateElements(parameters, startDate, endDate, timeZone);
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::ContinuousDataQuery
