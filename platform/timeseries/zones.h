#pragma once
// Time zones by IANA name, loaded once per process and shared by every thread.
#include <cctz/time_zone.h>

#include <string>

namespace nuvl::TimeSeriesDatabase::Zones {

// False for an unknown zone or a name that is not a plain IANA name (no absolute or relative
// file path: the name comes from requests and the loader reads it as a file name).
bool Load(const std::string& name, cctz::time_zone& zone);

}  // namespace nuvl::TimeSeriesDatabase::Zones
