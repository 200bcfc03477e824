#pragma once
#include "core/status.h"
#include "timeseries/date.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

class ParametersValidator {
public:
    virtual ~ParametersValidator() {}

    // 0 when start is strictly before end, 28 otherwise.
    static nuv::kelm::StatusCode VerifyTimeWindow(const nuvl::TimeSeriesDatabase::Date::Date& start,
                                                  const nuvl::TimeSeriesDatabase::Date::Date& end);
    // 0 when start is not after the current second, 75 when it is, 1 without a current time.
    static nuv::kelm::StatusCode VerifyStartTime(const nuvl::TimeSeriesDatabase::Date::Date& start);
    // 0 when the interval yields at most the limit over the window, 28 otherwise.
    static nuv::kelm::StatusCode VerifyDataPointsCapacity(const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                                          nuvl::TimeSeriesDatabase::QueryInterval interval);
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
