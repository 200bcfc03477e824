#pragma once
// Interval boundaries in a zone's local time, shared by window adjustment and fetches.
#include <cctz/time_zone.h>

#include <cstdint>

#include "timeseries/date.h"

namespace nuvl::TimeSeriesDatabase::Buckets {

bool IsKnown(QueryInterval interval);
// The last boundary at or before t (not for FULL_PERIOD).
std::int64_t Floor(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone);
// The first boundary strictly after t (not for FULL_PERIOD).
std::int64_t Next(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone);
// The first boundary at or after t (not for FULL_PERIOD).
std::int64_t Ceil(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone);

}  // namespace nuvl::TimeSeriesDatabase::Buckets
