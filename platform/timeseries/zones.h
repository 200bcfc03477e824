#pragma once
// Time zones by IANA name, loaded once per process and shared by every thread.
#include <cctz/time_zone.h>

#include <cstdint>
#include <string>

namespace nuvl::TimeSeriesDatabase::Zones {

// False for an unknown zone or a name that is not a plain IANA name (no absolute or relative
// file path: the name comes from requests and the loader reads it as a file name).
bool Load(const std::string& name, cctz::time_zone& zone);

// The end of the stretch from t in which the zone keeps its offset at t: its next transition. cctz
// lists transitions up to about the year 2437 and applies the zone's rule beyond without listing
// them, so past the year 2400 a stretch without a listed transition is not known to hold at all.
std::int64_t OffsetHoldsUntil(const cctz::time_zone& zone, std::int64_t t);

}  // namespace nuvl::TimeSeriesDatabase::Zones
