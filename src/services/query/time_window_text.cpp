#include "services/query/time_window_text.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>

namespace nuvl::VerdanExtensionHistorization::VerdanService {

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

}  // namespace

std::string DateToString(const nuvl::TimeSeriesDatabase::Date::Date& date)
{
    // Every data point of an answer is written with this; the general formatter parses its pattern
    // on each call. Four-digit years at whole-minute offsets are written here, the rest by the
    // general formatter, so that the text is the same either way.
    const cctz::time_point<cctz::seconds> instant{cctz::seconds{date.seconds}};
    const cctz::time_zone::absolute_lookup local = date.timeZone.lookup(instant);
    const cctz::civil_second& civil = local.cs;
    if (civil.year() < 1000 || civil.year() > 9999 || local.offset % 60 != 0) {
        return cctz::format(nuvl::TimeSeriesDatabase::Date::Date::DATE_TIME_PATTERN_WITH_UTC_OFFSET, instant,
                            date.timeZone);
    }
    const int minutes = local.offset / 60;
    const int magnitude = minutes < 0 ? -minutes : minutes;
    // 2026-03-29T03:00:00+02:00
    char text[25];
    char* out = Digits(text, static_cast<int>(civil.year()), 4);
    *out++ = '-';
    out = Digits(out, civil.month(), 2);
    *out++ = '-';
    out = Digits(out, civil.day(), 2);
    *out++ = 'T';
    out = Digits(out, civil.hour(), 2);
    *out++ = ':';
    out = Digits(out, civil.minute(), 2);
    *out++ = ':';
    out = Digits(out, civil.second(), 2);
    *out++ = minutes < 0 ? '-' : '+';
    out = Digits(out, magnitude / 60, 2);
    *out++ = ':';
    out = Digits(out, magnitude % 60, 2);
    return std::string(text, static_cast<std::size_t>(out - text));
}

std::string TimeWindowToString(const nuvl::TimeSeriesDatabase::TimeWindow& window)
{
    return DateToString(window.start) + " - " + DateToString(window.end);
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService
