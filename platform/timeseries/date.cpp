/*
 * Turns date text or epoch seconds into an instant plus a zone, and names intervals for log lines.
 * Text goes through a strict fixed-position parse, then a check against the calendar, then
 * conversion to UTC seconds by its own offset or, without one, by the zone's rules. Both ways of
 * setting a date keep to the same range of seconds and store their result last, after the checks
 * have passed.
 */
#include "timeseries/date.h"

#include <cstdlib>
#include <limits>

#include "timeseries/zones.h"

namespace nuvl::TimeSeriesDatabase {

namespace {

// Years 0000 to 9999: what the text form can write, and far from 64-bit overflow in any
// window arithmetic.
constexpr long long MIN_SECONDS = -62167219200LL;  // 0000-01-01T00:00:00Z
constexpr long long MAX_SECONDS = 253402300799LL;  // 9999-12-31T23:59:59Z

// Takes plain digits alone, so a sign or a space fails. On failure value may already hold the
// digits read so far.
bool ReadDigits(const std::string& text, std::size_t pos, std::size_t count, int& value)
{
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool Expect(const std::string& text, std::size_t pos, char c)
{
    return pos < text.size() && text[pos] == c;
}

}  // namespace


const char* QueryIntervalToString(QueryInterval interval)
{
    switch (interval) {
    case ONE_MINUTE: return "OneMinute";
    case TWO_MINUTES: return "TwoMinutes";
    case THREE_MINUTES: return "ThreeMinutes";
    case FIVE_MINUTES: return "FiveMinutes";
    case SIX_MINUTES: return "SixMinutes";
    case TEN_MINUTES: return "TenMinutes";
    case TWELVE_MINUTES: return "TwelveMinutes";
    case FIFTEEN_MINUTES: return "FifteenMinutes";
    case TWENTY_MINUTES: return "TwentyMinutes";
    case THIRTY_MINUTES: return "ThirtyMinutes";
    case HOUR: return "Hour";
    case DAY: return "Day";
    case MONTH: return "Month";
    case FULL_PERIOD: return "FullPeriod";
    }
    return "Unknown";
}

namespace Date {

const std::string Date::DATE_TIME_PATTERN_WITH_UTC_OFFSET = "%Y-%m-%dT%H:%M:%S%Ez";

nuv::kelm::StatusCode Date::Initialize(const std::string& text, const std::string& timeZoneName)
{
    // YYYY-MM-DDTHH:MM:SS, then nothing, "Z", or +HH:MM / -HH:MM.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Each check tests the length itself and the first failure ends the chain, so a short text is
    // refused without reading past its end.
    if (!ReadDigits(text, 0, 4, year) || !Expect(text, 4, '-') || !ReadDigits(text, 5, 2, month) ||
        !Expect(text, 7, '-') || !ReadDigits(text, 8, 2, day) || !Expect(text, 10, 'T') ||
        !ReadDigits(text, 11, 2, hour) || !Expect(text, 13, ':') || !ReadDigits(text, 14, 2, minute) ||
        !Expect(text, 16, ':') || !ReadDigits(text, 17, 2, second)) {
        return nuv::kelm::Code::INVALID_DATE;
    }
    bool hasOffset = false;
    int offsetSeconds = 0;
    if (text.size() == 20 && text[19] == 'Z') {
        hasOffset = true;
    } else if (text.size() == 25 && (text[19] == '+' || text[19] == '-')) {
        int offsetHours = 0, offsetMinutes = 0;
        if (!ReadDigits(text, 20, 2, offsetHours) || !Expect(text, 22, ':') || !ReadDigits(text, 23, 2, offsetMinutes) ||
            offsetHours > 23 || offsetMinutes > 59) {
            return nuv::kelm::Code::INVALID_DATE;
        }
        hasOffset = true;
        // "-05:30" gives (5 * 3600 + 30 * 60) * -1 = -19800.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (text[19] == '-' ? -1 : 1);
    } else if (text.size() != 19) {
        return nuv::kelm::Code::INVALID_DATE;
    }
    const cctz::civil_second civil(year, month, day, hour, minute, second);
    // Fields out of range (a 30th of February, hour 24) come back normalised: refuse them.
    if (civil.year() != year || civil.month() != month || civil.day() != day || civil.hour() != hour ||
        civil.minute() != minute || civil.second() != second) {
        return nuv::kelm::Code::INVALID_DATE;
    }
    cctz::time_zone zone;
    if (!Zones::Load(timeZoneName, zone)) {
        return nuv::kelm::Code::UNKNOWN_TIME_ZONE;
    }
    std::int64_t instant = 0;
    if (hasOffset) {
        // The difference counts the written time as if it were UTC; taking off the offset gives
        // the instant, so 03:00:00+02:00 becomes 01:00:00 UTC.
        instant = (civil - cctz::civil_second(1970, 1, 1, 0, 0, 0)) - offsetSeconds;
    } else {
        // pre applies the offset in force before a clock change: a local time that occurs twice
        // means its first occurrence, and a skipped one lands after the change, 02:30 becoming
        // 03:30 when the clock jumps from 02:00 to 03:00.
        instant = zone.lookup(civil).pre.time_since_epoch().count();
    }
    // Checked on the instant, since an offset can carry a valid year over the edge:
    // 0000-01-01T00:00:00+01:00 lies 3600 seconds before MIN_SECONDS.
    if (instant < MIN_SECONDS || instant > MAX_SECONDS) {
        return nuv::kelm::Code::INVALID_DATE;
    }
    seconds = instant;
    timeZone = zone;
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode Date::Initialize(long long secondsSinceEpoch, const std::string& timeZoneName)
{
    if (secondsSinceEpoch < MIN_SECONDS || secondsSinceEpoch > MAX_SECONDS) {
        return nuv::kelm::Code::INVALID_DATE;
    }
    cctz::time_zone zone;
    if (!Zones::Load(timeZoneName, zone)) {
        return nuv::kelm::Code::UNKNOWN_TIME_ZONE;
    }
    seconds = secondsSinceEpoch;
    timeZone = zone;
    return nuv::kelm::Code::OK;
}

}  // namespace Date
}  // namespace nuvl::TimeSeriesDatabase
