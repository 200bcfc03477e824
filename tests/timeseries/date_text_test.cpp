// The written form of a date must be the general formatter's, byte for byte, in every zone.
#include <gtest/gtest.h>

#include <cctz/time_zone.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "timeseries/date.h"
#include "timeseries/date_text.h"

namespace {

using nuvl::TimeSeriesDatabase::Date::Date;
using nuvl::TimeSeriesDatabase::Date::TextWriter;
using nuvl::TimeSeriesDatabase::Date::ToText;

std::string Reference(std::int64_t seconds, const cctz::time_zone& zone)
{
    return cctz::format(Date::DATE_TIME_PATTERN_WITH_UTC_OFFSET,
                        cctz::time_point<cctz::seconds>(cctz::seconds(seconds)), zone);
}

std::vector<cctz::time_zone> Zones()
{
    std::vector<cctz::time_zone> zones;
    for (const char* name : {"UTC", "Europe/Berlin", "Asia/Kolkata", "Australia/Lord_Howe", "America/St_Johns",
                             "Asia/Kathmandu", "Pacific/Chatham", "America/Los_Angeles", "Pacific/Kiritimati",
                             "Africa/Monrovia", "Europe/Amsterdam"}) {
        cctz::time_zone zone;
        EXPECT_TRUE(cctz::load_time_zone(name, &zone)) << name;
        zones.push_back(zone);
    }
    // Fixed offsets, one of them not a whole number of minutes and one just below zero.
    for (const int offset : {-(3 * 3600 + 30 * 60), 5 * 3600 + 45 * 60, 37, -30, -(9 * 3600 + 59 * 60 + 59)}) {
        zones.push_back(cctz::fixed_time_zone(cctz::seconds(offset)));
    }
    return zones;
}

void ExpectSame(std::int64_t seconds, const cctz::time_zone& zone)
{
    Date date;
    date.seconds = seconds;
    date.timeZone = zone;
    ASSERT_EQ(ToText(date), Reference(seconds, zone)) << seconds << " in " << zone.name();
}

TEST(DateText, WritesWhatTheGeneralFormatterWrites)
{
    const std::int64_t YEAR = 31556952;
    for (const cctz::time_zone& zone : Zones()) {
        // Years 1 to 12000 and before, including the zones' local mean times of the 19th century.
        for (std::int64_t t = -6400 * YEAR; t < 3150 * YEAR; t += 4 * 7777777 + 13) {
            ExpectSame(t, zone);
        }
        // Around every clock change of 1900 to 2100, and the far ends of the range.
        cctz::time_zone::civil_transition change;
        auto at = cctz::time_point<cctz::seconds>(cctz::seconds(-2208988800));
        const auto last = cctz::time_point<cctz::seconds>(cctz::seconds(4102444800));
        while (zone.next_transition(at, &change) && at < last) {
            const cctz::time_zone::civil_lookup local = zone.lookup(change.to);
            at = local.kind == cctz::time_zone::civil_lookup::REPEATED ? local.trans : local.pre;
            const std::int64_t instant = at.time_since_epoch().count();
            for (std::int64_t t = instant - 7200; t <= instant + 7200; t += 600) {
                ExpectSame(t, zone);
            }
            ExpectSame(instant - 1, zone);
            ExpectSame(instant + 1, zone);
        }
        for (const std::int64_t t : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-62135596800},
                                     std::int64_t{-62135596801}, std::int64_t{253402300799},
                                     std::int64_t{253402300800}, std::int64_t{1} << 40, -(std::int64_t{1} << 40)}) {
            ExpectSame(t, zone);
        }
    }
}

// An answer's points go forward through clock changes; a writer may also be handed dates out of
// order or in another zone.
TEST(DateText, ARunOfDatesIsWrittenAsTheGeneralFormatterWritesEach)
{
    TextWriter writer;
    auto expectSame = [&writer](std::int64_t seconds, const cctz::time_zone& zone) {
        Date date;
        date.seconds = seconds;
        date.timeZone = zone;
        ASSERT_EQ(writer.Write(date), Reference(seconds, zone)) << seconds << " in " << zone.name();
    };
    for (const cctz::time_zone& zone : Zones()) {
        // Quarter hours over 2024, a leap year, into 2025: every clock change of a year, each
        // on or between them; then the same days backwards, then years far apart.
        const std::int64_t from = 1704067200;
        const std::int64_t to = from + (366 + 31) * 86400;
        for (std::int64_t t = from; t < to; t += 900) {
            expectSame(t, zone);
        }
        for (std::int64_t t = to; t > from; t -= 86400 + 7) {
            expectSame(t, zone);
        }
        // Hours of the year 2500, past the clock changes that the zone data lists.
        for (std::int64_t t = 16725225600; t < 16725225600 + 366 * 86400; t += 3600) {
            expectSame(t, zone);
        }
        for (std::int64_t t = -62135596801; t < 253402300800; t += 86400LL * 365 * 97 + 12345) {
            expectSame(t, zone);
            expectSame(t, cctz::utc_time_zone());
        }
    }
}

}  // namespace
