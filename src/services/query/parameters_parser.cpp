/*
 * Takes the query's parameters out of the JSON payload, writes them to outputs the caller supplies
 * and turns each problem into a status code, logging its cause where it is found. Measurement ids
 * are read as one set and checked one by one; single strings share one reader, which the date
 * parameters call three times. No state is kept between calls, but an output may already be
 * written when a failure is returned.
 */
#include "services/query/parameters_parser.h"

#include <nlohmann/json.hpp>

#include "core/root_logger.h"
#include "json/json_parser.h"
#include "services/query/names.h"
#include "timeseries/file_helper.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

namespace {
const std::string CLASS_NAME = "Query::ParametersParser";
}  // namespace

nuv::kelm::StatusCode ParametersParser::ParseMeasurementsElement(
    const nuv::kelm::VerdanKELMInvokeParameters& parameters, std::set<std::string>& measurementIds)
{
    if (nuvl::Json::Parser::CheckAndParse(parameters.payload, MEASUREMENT_ID_KEY, measurementIds) !=
        nuv::kelm::Code::OK) {
        // The format opens with three placeholders while the call passes values from the third on,
        // so the macro has to supply the first two.
        NUVL_LOG(3, "[%lu][%s] %s: Unable to get [%s]", "ParseMeasurementsElement", MEASUREMENT_ID_KEY.c_str());
        return nuv::kelm::Code::MISSING_ARGUMENT;
    }
    // An empty list has its own code and a trace line at level 7, apart from the failures logged
    // at 3.
    if (measurementIds.empty()) {
        NUVL_LOG(7, "[%lu][%s][trace] %s: '%s' is empty", "ParseMeasurementsElement", MEASUREMENT_ID_KEY.c_str());
        return nuv::kelm::Code::NOTHING_TO_QUERY;
    }
    // One bad id refuses the whole request; the set still holds all the ids on that return.
    for (const auto& measurementId : measurementIds) {
        if (!nuvl::TimeSeriesDatabase::Rrd::FileHelper::IsVerdanIdValid(measurementId)) {
            NUVL_LOG(3, "[%lu][%s] %s: Verdan id '%s' is not valid", "ParseMeasurementsElement",
                     nuvl::Log::Bounded(measurementId).c_str());
            return nuv::kelm::Code::INVALID_VALUE;
        }
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode ParametersParser::ParseStringElement(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                           const std::string& key, bool allowEmpty,
                                                           std::string& value)
{
    const std::string path = "/" + key;
    nlohmann::json element;
    if (nuvl::Json::Parser::CheckAndParsePathForJsonValue(parameters.payload, path, element) !=
        nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Unable to get element [%s] parameter", "ParseStringElement", key.c_str());
        return nuv::kelm::Code::MISSING_ARGUMENT;
    }
    // get_ref throws on a type mismatch, so the type must be settled before it is called.
    if (!element.is_string()) {
        NUVL_LOG(3, "[%lu][%s] %s: Wrong type for element [%s]", "ParseStringElement",
                 nuvl::Log::Bounded(element.dump()).c_str());
        return nuv::kelm::Code::INVALID_VALUE;
    }
    // The output is assigned before the empty test: a refused empty string has already overwritten
    // it, while the earlier failures leave it untouched.
    value = element.get_ref<const std::string&>();
    if (value.empty() && !allowEmpty) {
        NUVL_LOG(3, "[%lu][%s] %s: Empty element [%s]", "ParseStringElement", key.c_str());
        return nuv::kelm::Code::INVALID_VALUE;
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode ParametersParser::ParseDateElements(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                          std::string& startDate, std::string& endDate,
                                                          std::string& timeZone)
{
    // These calls check presence, type and non-emptiness; whether the texts are real dates is not
    // tested here.
    nuv::kelm::StatusCode code = ParseStringElement(parameters, START_DATE_KEY, false, startDate);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    code = ParseStringElement(parameters, END_DATE_KEY, false, endDate);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    return ParseStringElement(parameters, TIME_ZONE_KEY, false, timeZone);
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
