#pragma once
#include <cctz/time_zone.h>

#include <cstdint>
#include <string>

#include "timeseries/date.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService {

// "<start> - <end>", each date in its own zone with DATE_TIME_PATTERN_WITH_UTC_OFFSET; for log lines.
std::string TimeWindowToString(const nuvl::TimeSeriesDatabase::TimeWindow& window);

// One date in its own zone with DATE_TIME_PATTERN_WITH_UTC_OFFSET.
std::string DateToString(const nuvl::TimeSeriesDatabase::Date::Date& date);

// The text of DateToString for a run of dates, such as the points of one answer: the zone's
// offset is looked up once for each stretch between two of its transitions, not for each date.
class DateWriter {
public:
    std::string Write(const nuvl::TimeSeriesDatabase::Date::Date& date);

private:
    cctz::time_zone zone;
    bool known = false;
    std::int64_t from = 0;  // the offset holds in [from, to)
    std::int64_t to = 0;
    int offset = 0;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService
