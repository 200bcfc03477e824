/*
 * Reads an integrated query's payload into plain text by running three shared query parsers in
 * turn: measurement ids, dates with the time zone, then the interval. The first failure ends the
 * parse and its code is returned unchanged, so a payload with several bad parts reports only the
 * earliest one in this order.
 */
#include "services/integrated/parameters_parser.h"

#include "core/root_logger.h"
#include "services/query/names.h"
#include "services/query/parameters_parser.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery {

namespace {
const std::string CLASS_NAME = "IntegratedDataQuery::ParametersParser";
}  // namespace

nuv::kelm::StatusCode ParametersParser::ParseInvokeParameters(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                              std::string& startDate, std::string& endDate,
                                                              std::string& timeZone, std::string& interval,
                                                              std::set<std::string>& measurementIds)
{
    NUVL_LOG(6, "[%lu][%s] %s: Parse integrated data query parameters [%s]", "ParseInvokeParameters",
             nuvl::Log::Bounded(parameters.payload.dump()).c_str());
    nuv::kelm::StatusCode code = Query::ParametersParser::ParseMeasurementsElement(parameters, measurementIds);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    code = Query::ParametersParser::ParseDateElements(parameters, startDate, endDate, timeZone);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    // Here the interval is only read as text; ParametersBuilder::Build later decides whether that
    // text names a known interval.
    return Query::ParametersParser::ParseStringElement(parameters, Query::INTERVAL_KEY, true, interval);
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery
