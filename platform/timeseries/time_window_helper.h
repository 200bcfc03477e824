#pragma once
#include <cstdint>

#include "core/status.h"
#include "timeseries/date.h"

namespace nuvl::TimeSeriesDatabase::TimeWindowHelper {

// {start, end}: 0 rounds down to an interval boundary, 1 rounds up.
struct RoundingStrategy {
    std::int32_t start = 0;
    std::int32_t end = 1;
};

inline constexpr RoundingStrategy DEFAULT_ROUNDING_STRATEGY{0, 1};

// Moves the window's ends to interval boundaries in the window's zone (calendar days and months
// included). Non-zero, window unchanged, when the rounded window is empty or the interval
// unknown. "FullPeriod" leaves the window as it is.
nuv::kelm::StatusCode AdjustTimeWindow(QueryInterval interval, const RoundingStrategy& strategy, TimeWindow& window);

// Number of interval buckets that the window covers (a partial bucket counts); one for
// "FullPeriod".
nuv::kelm::StatusCode CalculateDataPointsCapacity(const TimeWindow& window, QueryInterval interval,
                                                  unsigned int& capacity);

}  // namespace nuvl::TimeSeriesDatabase::TimeWindowHelper
