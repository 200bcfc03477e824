#pragma once
// Dates as text: DATE_TIME_PATTERN_WITH_UTC_OFFSET in the date's own zone.
#include <cctz/time_zone.h>

#include <cstdint>
#include <string>

#include "timeseries/date.h"

namespace nuvl::TimeSeriesDatabase::Date {

// One date, as cctz's format with the pattern writes it.
std::string ToText(const Date& date);

// The text of ToText for a run of dates, such as the points of one answer: the zone's offset is
// looked up once for each stretch between two of its transitions, not for each date.
class TextWriter {
public:
    std::string Write(const Date& date);

private:
    cctz::time_zone zone;
    bool known = false;
    std::int64_t from = 0;  // the offset holds in [from, to)
    std::int64_t to = 0;
    int offset = 0;
};

}  // namespace nuvl::TimeSeriesDatabase::Date
