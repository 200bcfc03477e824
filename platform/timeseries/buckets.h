#pragma once
// Interval boundaries in a zone's local time, shared by window adjustment and fetches.
#include <cctz/time_zone.h>

#include <cstdint>
#include <vector>

#include "timeseries/date.h"

namespace nuvl::TimeSeriesDatabase::Buckets {

bool IsKnown(QueryInterval interval);
// The length of an interval below a day, seconds.
std::int64_t FixedLength(QueryInterval interval);
// Below a day, a boundary is an instant whose local time, at the offset in force at that instant,
// is a whole number of intervals since midnight. Calendar days and months start at local midnight
// (a midnight that a clock change skips, at the change).

// The last boundary at or before t (not for FULL_PERIOD).
std::int64_t Floor(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone);
// The first boundary strictly after t (not for FULL_PERIOD).
std::int64_t Next(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone);
// The first boundary at or after t (not for FULL_PERIOD).
std::int64_t Ceil(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone);
// Appends start, then every boundary strictly between start and end: the same instants as
// repeated calls of Next, without a zone look-up per bucket where the offset stays the same.
void Starts(std::int64_t start, std::int64_t end, QueryInterval interval, const cctz::time_zone& zone,
            std::vector<std::int64_t>& starts);
// How many instants Starts would append; 0 for an empty window.
std::int64_t Count(std::int64_t start, std::int64_t end, QueryInterval interval, const cctz::time_zone& zone);

}  // namespace nuvl::TimeSeriesDatabase::Buckets
