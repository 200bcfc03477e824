#include "timeseries/date_text.h"

#include <cctz/civil_time.h>

#include <chrono>

#include "timeseries/zones.h"

namespace nuvl::TimeSeriesDatabase::Date {

namespace {

// Writes value as exactly width digits, most significant first; value must fit.
char* Digits(char* out, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// 2026-03-29T03:00:00+02:00, for years 1000 to 9999 and offsets of whole minutes.
std::string Text(int year, int month, int day, int hour, int minute, int second, int offsetMinutes)
{
    const int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[25];
    char* out = Digits(text, year, 4);
    *out++ = '-';
    out = Digits(out, month, 2);
    *out++ = '-';
    out = Digits(out, day, 2);
    *out++ = 'T';
    out = Digits(out, hour, 2);
    *out++ = ':';
    out = Digits(out, minute, 2);
    *out++ = ':';
    out = Digits(out, second, 2);
    *out++ = offsetMinutes < 0 ? '-' : '+';
    out = Digits(out, magnitude / 60, 2);
    *out++ = ':';
    out = Digits(out, magnitude % 60, 2);
    return std::string(text, static_cast<std::size_t>(out - text));
}

bool Writable(std::int64_t year, int offset)
{
    return year >= 1000 && year <= 9999 && offset % 60 == 0;
}

}  // namespace

std::string ToText(const Date& date)
{
    // Every data point of an answer is written with this; the general formatter parses its pattern
    // on each call. Four-digit years at whole-minute offsets are written here, the rest by the
    // general formatter, so that the text is the same either way.
    const cctz::time_point<cctz::seconds> instant{cctz::seconds{date.seconds}};
    const cctz::time_zone::absolute_lookup local = date.timeZone.lookup(instant);
    const cctz::civil_second& civil = local.cs;
    if (!Writable(civil.year(), local.offset)) {
        return cctz::format(Date::DATE_TIME_PATTERN_WITH_UTC_OFFSET, instant,
                            date.timeZone);
    }
    return Text(static_cast<int>(civil.year()), civil.month(), civil.day(), civil.hour(), civil.minute(),
                civil.second(), local.offset / 60);
}

std::string TextWriter::Write(const Date& date)
{
    const std::int64_t t = date.seconds;
    if (!known || t < from || t >= to || date.timeZone != zone) {
        const cctz::time_point<cctz::seconds> instant{cctz::seconds{t}};
        zone = date.timeZone;
        offset = zone.lookup(instant).offset;
        from = t;
        to = Zones::OffsetHoldsUntil(zone, t);
        known = true;
    }
    // Local civil time from days since the epoch, as in Howard Hinnant's civil_from_days.
    const std::int64_t local = t + offset;
    const std::int64_t days = FloorTo(local, 86400) / 86400;
    const auto second = static_cast<int>(local - days * 86400);
    const std::int64_t z = days + 719468;
    const std::int64_t era = FloorTo(z, 146097) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const auto month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (!Writable(year, offset)) {
        return ToText(date);
    }
    return Text(static_cast<int>(year), month, day, second / 3600, second / 60 % 60, second % 60, offset / 60);
}

}  // namespace nuvl::TimeSeriesDatabase::Date
