/*
 * Checks already parsed query times against each other, against the clock and against the number
 * of data points they would yield. The checks are static, share no state and do not call one
 * another, so each caller decides which to run and in what order. Each failure is logged with the
 * values that caused it.
 */
#include "services/query/parameters_validator.h"

#include <ctime>

#include "core/root_logger.h"
#include "datetime/date_time.h"
#include "services/query/interval_helper.h"
#include "services/query/time_window_text.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

namespace {
const std::string CLASS_NAME = "Query::ParametersValidator";
}  // namespace

nuv::kelm::StatusCode ParametersValidator::VerifyTimeWindow(const nuvl::TimeSeriesDatabase::Date::Date& start,
                                                            const nuvl::TimeSeriesDatabase::Date::Date& end)
{
    // The seconds alone are compared, so a date's zone plays no part. Equal ends are refused: 100
    // to 101 passes, 100 to 100 does not.
    if (start.seconds < end.seconds) {
        return nuv::kelm::Code::OK;
    }
    NUVL_LOG(3, "[%lu][%s] %s: Time window invalid: Start date [%s] > End date [%s]", "VerifyTimeWindow",
             DateToString(start).c_str(), DateToString(end).c_str());
    return nuv::kelm::Code::INVALID_VALUE;
}

nuv::kelm::StatusCode ParametersValidator::VerifyStartTime(const nuvl::TimeSeriesDatabase::Date::Date& start)
{
    const nuvl::DateTime::DateTime clock;
    unsigned long long now = 0;
    // Without a clock reading the start cannot be judged, so the failure is reported as internal
    // and not as a future date.
    if (!clock.GetTime(now)) {
        NUVL_LOG(3, "[%lu][%s] %s: Unable to get current time", "VerifyStartTime");
        return nuv::kelm::Code::INTERNAL_FAILURE;
    }
    // difftime gives a signed result, where unsigned subtraction would wrap for a past start. With
    // now at 1000, a start of 990 gives -10 and 1000 gives 0, both accepted; 1001 gives 1 and is
    // refused.
    if (difftime(static_cast<time_t>(start.seconds), static_cast<time_t>(now)) > 0) {
        NUVL_LOG(3, "[%lu][%s] %s: Time window invalid: Start date [%lld] > Current date [%llu]", "VerifyStartTime",
                 static_cast<long long>(start.seconds), now);
        return nuv::kelm::Code::FUTURE_DATE;
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode ParametersValidator::VerifyDataPointsCapacity(const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                                                    nuvl::TimeSeriesDatabase::QueryInterval interval)
{
    // Whatever code the helper fails with, the caller sees INVALID_VALUE.
    if (IntervalHelper::CheckDataPointsCapacity(window, interval) != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Time window [%s] is not compatible with the interval [%s]",
                 "VerifyDataPointsCapacity", TimeWindowToString(window).c_str(),
                 nuvl::TimeSeriesDatabase::QueryIntervalToString(interval));
        return nuv::kelm::Code::INVALID_VALUE;
    }
    NUVL_LOG(7, "[%lu][%s][trace] %s: Time window [%s] is compatible with the interval [%s]",
             "VerifyDataPointsCapacity", TimeWindowToString(window).c_str(),
             nuvl::TimeSeriesDatabase::QueryIntervalToString(interval));
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
