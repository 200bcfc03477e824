#pragma once
#include <string>

#include "timeseries/date.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService {

// "<start> - <end>", each date in its own zone with DATE_TIME_PATTERN_WITH_UTC_OFFSET; for log lines.
std::string TimeWindowToString(const nuvl::TimeSeriesDatabase::TimeWindow& window);

// One date in its own zone with DATE_TIME_PATTERN_WITH_UTC_OFFSET.
std::string DateToString(const nuvl::TimeSeriesDatabase::Date::Date& date);

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService
