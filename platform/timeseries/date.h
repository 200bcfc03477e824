#pragma once
// Dates, windows, intervals and data points of the time-series library.
#include <cctz/time_zone.h>

#include <cstdint>
#include <string>

#include "core/status.h"

namespace nuvl::TimeSeriesDatabase {

// 0 to 9: 1, 2, 3, 5, 6, 10, 12, 15, 20 and 30 minutes; then hour, calendar day, calendar month
// and the whole window as one bucket.
enum QueryInterval : std::uint8_t {
    ONE_MINUTE = 0,
    TWO_MINUTES = 1,
    THREE_MINUTES = 2,
    FIVE_MINUTES = 3,
    SIX_MINUTES = 4,
    TEN_MINUTES = 5,
    TWELVE_MINUTES = 6,
    FIFTEEN_MINUTES = 7,
    TWENTY_MINUTES = 8,
    THIRTY_MINUTES = 9,
    HOUR = 10,
    DAY = 11,
    MONTH = 12,
    FULL_PERIOD = 13,
};

// A text for log lines; never null, also for a value outside the enumeration.
const char* QueryIntervalToString(QueryInterval interval);

namespace Date {

class Date {
public:
    // Format of every written date, in the date's own zone, e.g. 2026-03-29T03:00:00+02:00.
    static const std::string DATE_TIME_PATTERN_WITH_UTC_OFFSET;

    Date() = default;

    // "YYYY-MM-DDTHH:MM:SS" local time in the named zone, optionally followed by "Z" or
    // "+HH:MM"/"-HH:MM", which then fix the instant. Non-zero for a malformed text or an
    // unknown zone; the date is then unchanged.
    nuv::kelm::StatusCode Initialize(const std::string& text, const std::string& timeZoneName);
    nuv::kelm::StatusCode Initialize(long long secondsSinceEpoch, const std::string& timeZoneName);

    std::int64_t seconds = 0;
    cctz::time_zone timeZone;  // UTC by default
};

}  // namespace Date

struct TimeWindow {
    Date::Date start;
    Date::Date end;
};

struct DataPoint {
    Date::Date timestamp;  // start of the point's bucket, in the window's zone
    double value = 0.0;    // NaN when unknown
    bool good = false;
};

// The last multiple of step (positive) at or before t, for t of either sign.
inline std::int64_t FloorTo(std::int64_t t, std::int64_t step)
{
    const std::int64_t r = t % step;
    return t - (r < 0 ? r + step : r);
}

}  // namespace nuvl::TimeSeriesDatabase
