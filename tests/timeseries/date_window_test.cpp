/*
 * Checks how local dates and time windows are read, rounded and cut into buckets, above all where
 * a zone's clocks change. The helpers turn text into a Date or a TimeWindow and back, so expected
 * values can be written as local times with their offsets. From there the tests build up: reading
 * dates, rounding a window and counting its buckets, then the bucket functions that work on plain
 * seconds and a zone. One bucket test compares Starts with repeated calls of Next, and the last
 * pins both to boundaries written out by hand, so an error common to the two would show only
 * there.
 */
#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "timeseries/buckets.h"
#include "timeseries/date.h"
#include "timeseries/time_window_helper.h"

namespace ts = nuvl::TimeSeriesDatabase;
using ts::QueryInterval;
using ts::TimeWindow;
using ts::Date::Date;
using ts::TimeWindowHelper::RoundingStrategy;

namespace {

// A failed read is recorded with EXPECT, not ASSERT, because ASSERT can only return from a
// function that returns void. The test therefore runs on with whatever the date then holds, and
// later failures may merely follow from this one.
Date MakeDate(const std::string& text, const std::string& zone)
{
    Date date;
    EXPECT_EQ(date.Initialize(text, zone), 0) << text << " " << zone;
    return date;
}

// Writes the instant in the date's own zone, so a comparison of texts checks the instant and the
// offset in force together. The offset is written to the minute only: one of -00:44:30 appears as
// -00:44.
std::string Format(const Date& date)
{
    return cctz::format(Date::DATE_TIME_PATTERN_WITH_UTC_OFFSET,
                        cctz::time_point<cctz::seconds>(cctz::seconds(date.seconds)), date.timeZone);
}

// Both ends share one zone, but either text may carry its own offset. That is how a case can name
// the second occurrence of a repeated local time, such as 02:50:00+01:00 on the day the clocks go
// back in Paris.
TimeWindow MakeWindow(const std::string& start, const std::string& end, const std::string& zone)
{
    return TimeWindow{MakeDate(start, zone), MakeDate(end, zone)};
}

}  // namespace

TEST(DateTest, ReadsLocalTimeAndExplicitOffsets)
{
    struct Case {
        std::string text;
        std::string zone;
        long long seconds;
        std::string written;
    };
    // The seconds pin the instant and the written form pins its display in the zone. For example,
    // 10:00 at +05:30 is 04:30 UTC, and the skipped 02:30 in Paris, read at +01:00, is 01:30 UTC,
    // which the clocks there show as 03:30+02:00.
    const Case cases[] = {
        {"2026-01-15T10:00:00", "Europe/Paris", 1768467600, "2026-01-15T10:00:00+01:00"},
        {"2026-07-15T10:00:00", "Europe/Paris", 1784102400, "2026-07-15T10:00:00+02:00"},
        {"2026-01-15T10:00:00Z", "Europe/Paris", 1768471200, "2026-01-15T11:00:00+01:00"},
        {"2026-01-15T10:00:00+05:30", "UTC", 1768451400, "2026-01-15T04:30:00+00:00"},
        {"2026-01-15T10:00:00-03:00", "Asia/Kolkata", 1768482000, "2026-01-15T18:30:00+05:30"},
        // A local time skipped by the spring change takes the offset before the change.
        {"2026-03-29T02:30:00", "Europe/Paris", 1774747800, "2026-03-29T03:30:00+02:00"},
        // A repeated local time takes its first occurrence.
        {"2026-10-25T02:30:00", "Europe/Paris", 1792888200, "2026-10-25T02:30:00+02:00"},
    };
    for (const Case& c : cases) {
        Date date;
        ASSERT_EQ(date.Initialize(c.text, c.zone), 0) << c.text;
        EXPECT_EQ(date.seconds, c.seconds) << c.text;
        // An offset in the text serves only to find the instant. The date keeps the requested
        // zone, since a bare offset could not tell where later clock changes fall.
        EXPECT_EQ(date.timeZone.name(), c.zone);
        EXPECT_EQ(Format(date), c.written) << c.text;
    }
}

TEST(DateTest, RefusesMalformedTextAndUnknownZoneLeavingTheDateUnchanged)
{
    // Fields out of range must be refused, not carried over: cctz's civil times would turn 30
    // February 2026 into 2 March, and second 60 into the next minute. The other texts depart from
    // the accepted form by a single detail, such as a one-digit month, an offset without its
    // colon, a lower-case z or a trailing space.
    const std::string badTexts[] = {
        "",
        "2026-01-15",
        "2026-01-15 10:00:00",
        "2026-1-15T10:00:00",
        "2026-02-30T10:00:00",
        "2026-01-15T24:00:00",
        "2026-01-15T10:00:60",
        "2026-01-15T10:00:00+0100",
        "2026-01-15T10:00:00+01:00:00",
        "2026-01-15T10:00:00z",
        "2026-01-15T10:00:00.5",
        "-026-01-15T10:00:00",
        "2026-01-15T10:00:00 ",
    };
    // The zone and the instant both differ from those passed to the failing calls, so a call that
    // stored either one before finding the error would be noticed.
    const Date original = MakeDate("2025-05-05T05:00:00", "Asia/Kolkata");
    for (const std::string& text : badTexts) {
        Date date = original;
        EXPECT_NE(date.Initialize(text, "Europe/Paris"), 0) << text;
        EXPECT_EQ(date.seconds, original.seconds) << text;
        EXPECT_EQ(date.timeZone, original.timeZone) << text;
    }
    // The last three are file paths, not zone names. Two of them may lead to a real zone file on a
    // system that keeps its data there, so refusal has to come from the name itself and not from a
    // failed load.
    const std::string badZones[] = {"", "Mars/Olympus", "../../etc/passwd", "/usr/share/zoneinfo/UTC", "Europe/../UTC"};
    for (const std::string& zone : badZones) {
        Date date = original;
        EXPECT_NE(date.Initialize("2026-01-15T10:00:00", zone), 0) << zone;
        // The instant is valid here, so the zone alone must make the call fail.
        EXPECT_NE(date.Initialize(1768467600LL, zone), 0) << zone;
        EXPECT_EQ(date.seconds, original.seconds);
        EXPECT_EQ(date.timeZone, original.timeZone);
    }
    // The instant is 09:00 UTC, hence 14:30 at +05:30.
    Date fromSeconds;
    ASSERT_EQ(fromSeconds.Initialize(1768467600LL, "Asia/Kolkata"), 0);
    EXPECT_EQ(Format(fromSeconds), "2026-01-15T14:30:00+05:30");
}

TEST(TimeWindowHelperTest, RoundsToLocalBoundariesAcrossClockChanges)
{
    struct Case {
        const char* name;
        std::string zone;
        std::string start;
        std::string end;
        QueryInterval interval;
        // The first value applies to the start and the second to the end: 0 rounds down and 1
        // rounds up. A time already on a boundary stays put either way, as the end at midnight on
        // 17 January does.
        RoundingStrategy strategy;
        std::string adjustedStart;
        std::string adjustedEnd;
        unsigned int capacity;  // of the adjusted window
    };
    // Counts must follow local boundaries, not elapsed time. The spring window of three days lasts
    // 71 hours, which whole units of 86400 seconds would count as 2, and the autumn window of two
    // days lasts 49 hours, which rounding up would count as 3.
    const Case cases[] = {
        {"day, spring change", "Europe/Paris", "2026-03-28T10:00:00", "2026-03-30T07:00:00", ts::DAY, {0, 1},
         "2026-03-28T00:00:00+01:00", "2026-03-31T00:00:00+02:00", 3},
        {"day, autumn change, start up", "Europe/Paris", "2026-10-24T10:00:00", "2026-10-26T07:00:00", ts::DAY, {1, 1},
         "2026-10-25T00:00:00+02:00", "2026-10-27T00:00:00+01:00", 2},
        {"month across both changes", "Europe/Paris", "2026-03-10T00:00:00", "2026-10-31T23:00:00", ts::MONTH, {0, 1},
         "2026-03-01T00:00:00+01:00", "2026-11-01T00:00:00+01:00", 8},
        {"hour in a half-hour zone", "Asia/Kolkata", "2026-01-15T10:20:00", "2026-01-15T13:40:00", ts::HOUR, {0, 1},
         "2026-01-15T10:00:00+05:30", "2026-01-15T14:00:00+05:30", 4},
        {"day in a half-hour zone", "Asia/Kolkata", "2026-01-15T10:00:00", "2026-01-17T00:00:00", ts::DAY, {1, 1},
         "2026-01-16T00:00:00+05:30", "2026-01-17T00:00:00+05:30", 1},
        {"fifteen minutes", "UTC", "2026-01-15T10:07:00", "2026-01-15T11:00:00", ts::FIFTEEN_MINUTES, {1, 1},
         "2026-01-15T10:15:00+00:00", "2026-01-15T11:00:00+00:00", 3},
        {"hour over the spring gap", "Europe/Paris", "2026-03-29T00:00:00", "2026-03-29T04:00:00", ts::HOUR, {0, 1},
         "2026-03-29T00:00:00+01:00", "2026-03-29T04:00:00+02:00", 3},
        {"full period", "Europe/Paris", "2026-01-15T10:07:00", "2026-02-15T10:00:00", ts::FULL_PERIOD, {0, 1},
         "2026-01-15T10:07:00+01:00", "2026-02-15T10:00:00+01:00", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeWindow window = MakeWindow(c.start, c.end, c.zone);
        // The window is adjusted in place, so the count below is taken from the rounded window.
        ASSERT_EQ(ts::TimeWindowHelper::AdjustTimeWindow(c.interval, c.strategy, window), 0);
        EXPECT_EQ(Format(window.start), c.adjustedStart);
        EXPECT_EQ(Format(window.end), c.adjustedEnd);
        EXPECT_EQ(window.start.timeZone.name(), c.zone);
        unsigned int capacity = 0;
        ASSERT_EQ(ts::TimeWindowHelper::CalculateDataPointsCapacity(window, c.interval, capacity), 0);
        EXPECT_EQ(capacity, c.capacity);
    }
}

TEST(TimeWindowHelperTest, CountsPartialBucketsBeforeAdjustment)
{
    // The window lasts 3 hours 20 minutes but touches the hours starting at 10:00, 11:00, 12:00
    // and 13:00, so the count is 4. In minutes both ends lie on boundaries and the count is
    // exactly 200.
    const TimeWindow window = MakeWindow("2026-01-15T10:20:00", "2026-01-15T13:40:00", "Asia/Kolkata");
    unsigned int capacity = 0;
    ASSERT_EQ(ts::TimeWindowHelper::CalculateDataPointsCapacity(window, ts::HOUR, capacity), 0);
    EXPECT_EQ(capacity, 4u);
    ASSERT_EQ(ts::TimeWindowHelper::CalculateDataPointsCapacity(window, ts::ONE_MINUTE, capacity), 0);
    EXPECT_EQ(capacity, 200u);
    // The 23-hour day in spring and the 25-hour day in autumn cancel out, leaving 365 * 24 = 8760
    // hours.
    const TimeWindow year = MakeWindow("2025-01-01T00:00:00", "2026-01-01T00:00:00", "Europe/Paris");
    ASSERT_EQ(ts::TimeWindowHelper::CalculateDataPointsCapacity(year, ts::DAY, capacity), 0);
    EXPECT_EQ(capacity, 365u);
    ASSERT_EQ(ts::TimeWindowHelper::CalculateDataPointsCapacity(year, ts::HOUR, capacity), 0);
    EXPECT_EQ(capacity, 8760u);
}

TEST(TimeWindowHelperTest, AWindowThatRoundsToNothingIsRefusedUnchanged)
{
    const TimeWindow original = MakeWindow("2026-01-15T10:00:00", "2026-01-15T10:50:00", "UTC");
    struct Case {
        QueryInterval interval;
        RoundingStrategy strategy;
    };
    // The first four leave no bucket. By hours the end falls back to 10:00, where the start
    // already is; by days both ends go up to 16 January; by months the start goes up to 1 February
    // while the end goes down to 1 January. The last two hold an interval or a rounding value that
    // is not accepted.
    const Case cases[] = {
        {ts::HOUR, {1, 0}}, {ts::HOUR, {0, 0}}, {ts::DAY, {1, 1}}, {ts::MONTH, {1, 0}},
        {static_cast<QueryInterval>(14), {0, 1}}, {ts::HOUR, {2, 1}},
    };
    for (const Case& c : cases) {
        TimeWindow window = original;
        EXPECT_NE(ts::TimeWindowHelper::AdjustTimeWindow(c.interval, c.strategy, window), 0) << int(c.interval);
        EXPECT_EQ(window.start.seconds, original.start.seconds);
        EXPECT_EQ(window.end.seconds, original.end.seconds);
    }
    unsigned int capacity = 0;
    EXPECT_NE(ts::TimeWindowHelper::CalculateDataPointsCapacity(original, static_cast<QueryInterval>(14), capacity), 0);
    // Naming an interval has no error result, so an unknown value must still give a readable
    // string.
    EXPECT_STREQ(ts::QueryIntervalToString(static_cast<QueryInterval>(200)), "Unknown");
    EXPECT_STREQ(ts::QueryIntervalToString(ts::DAY), "Day");
}

TEST(BucketsTest, BucketStartsAreThoseOfRepeatedNextAroundEveryKindOfClockChange)
{
    // Whole-hour, half-hour and midnight changes, odd offsets, no changes, far future and past.
    const std::string zones[] = {"UTC",           "Europe/Paris",     "Asia/Kolkata",     "Australia/Lord_Howe",
                                 "Asia/Kathmandu", "America/St_Johns", "Pacific/Chatham", "America/Havana",
                                 "America/Sao_Paulo"};
    // The last origin lies past the clock changes that the zone data lists, where the zone's rule
    // still moves the clocks (Europe/Paris on 2500-03-28).
    const long long origins[] = {483235200LL /* 1985-04-24 */, 1767225600LL /* 2026-01-01 */,
                                 3786825600LL /* 2090-01-01 */, 16732569600LL /* 2500-03-27 */};
    for (const std::string& name : zones) {
        cctz::time_zone zone;
        ASSERT_TRUE(cctz::load_time_zone(name, &zone));
        // Windows around the first two changes after each origin (or just at the origin, for a
        // zone without changes), once on a boundary and once off it: hours for buckets shorter
        // than an hour, days for longer ones, months for months.
        std::vector<std::int64_t> centres;
        // The origin is itself a centre, whether or not a change is found after it. The three days
        // on either side thus take the window at 2500-03-27 across the Paris change of the
        // following day.
        for (long long origin : origins) {
            auto tp = cctz::time_point<cctz::seconds>(cctz::seconds(origin));
            centres.push_back(origin);
            for (int k = 0; k < 2; ++k) {
                cctz::time_zone::civil_transition transition;
                if (!zone.next_transition(tp, &transition)) {
                    break;
                }
                // The local time just after a change is looked up to get its instant. In spring it
                // occurs once, and trans is that instant. In autumn it occurs twice, and trans is
                // the change itself, where pre would be the earlier occurrence. The next search
                // goes on strictly after this instant, so the loop moves forward.
                tp = zone.lookup(transition.to).trans;
                centres.push_back(tp.time_since_epoch().count());
            }
        }
        for (std::int64_t centre : centres) {
            // A shift of 433 seconds is not a whole number of minutes, so the first bucket becomes
            // a partial one. An hourly window then starts at, say, 10:07:13 and goes on at
            // 11:00:00.
            for (std::int64_t shift : {std::int64_t(0), std::int64_t(7 * 60 + 13)}) {
                // Covers the values from 0 up to FULL_PERIOD, so an interval numbered after
                // FULL_PERIOD would not be tested here. The choice of span below likewise relies
                // on the intervals shorter than an hour being numbered before HOUR.
                for (int i = 0; i <= static_cast<int>(ts::FULL_PERIOD); ++i) {
                    const auto interval = static_cast<QueryInterval>(i);
                    const std::int64_t span =
                        interval == ts::MONTH ? 120 * 86400 : (interval < ts::HOUR ? 6 * 3600 : 3 * 86400);
                    const std::int64_t start =
                        (interval == ts::FULL_PERIOD ? centre : ts::Buckets::Floor(centre - span, interval, zone)) +
                        shift;
                    const std::int64_t end = centre + span;
                    // The list begins with the window's start even when that is off a boundary,
                    // and the end is exclusive: a boundary that falls exactly on it starts no
                    // bucket. A full period is a single bucket, so Next is not asked for one.
                    std::vector<std::int64_t> expected{start};
                    if (interval != ts::FULL_PERIOD) {
                        for (std::int64_t t = ts::Buckets::Next(start, interval, zone); t < end;
                             t = ts::Buckets::Next(t, interval, zone)) {
                            expected.push_back(t);
                        }
                    }
                    std::vector<std::int64_t> starts;
                    ts::Buckets::Starts(start, end, interval, zone, starts);
                    ASSERT_EQ(starts, expected) << name << " " << ts::QueryIntervalToString(interval) << " from "
                                                << start;
                }
            }
        }
    }
}

TEST(BucketsTest, EveryBucketStartsOnABoundaryOfTheOffsetInForceThere)
{
    // A clock change by part of an interval lengthens or shortens the bucket around it; a change
    // by whole intervals moves nothing. The window is rounded out to the buckets that cover it.
    struct Case {
        const char* name;
        std::string zone;
        QueryInterval interval;
        std::string start;
        std::string end;
        std::vector<std::string> starts;
    };
    // In the first case the clocks go back from 02:00+11:00 to 01:30+10:30, so the bucket from
    // 01:00+11:00 runs 90 minutes to 02:00+10:30. With twenty minutes, the bucket from 01:40+11:00
    // runs 30 minutes, to 01:40+10:30. In Paris the shift is a whole hour, so no bucket changes
    // length and the local hour 02:00 simply appears twice, under two offsets.
    const Case cases[] = {
        {"Lord Howe, autumn, half an hour back", "Australia/Lord_Howe", ts::HOUR, "2026-04-05T00:00:00",
         "2026-04-05T04:00:00",
         {"2026-04-05T00:00:00+11:00", "2026-04-05T01:00:00+11:00", "2026-04-05T02:00:00+10:30",
          "2026-04-05T03:00:00+10:30"}},
        {"Lord Howe, spring, half an hour on", "Australia/Lord_Howe", ts::HOUR, "2026-10-04T00:00:00",
         "2026-10-04T05:00:00",
         {"2026-10-04T00:00:00+10:30", "2026-10-04T01:00:00+10:30", "2026-10-04T03:00:00+11:00",
          "2026-10-04T04:00:00+11:00"}},
        {"Lord Howe, spring, half hours", "Australia/Lord_Howe", ts::THIRTY_MINUTES, "2026-10-04T01:00:00",
         "2026-10-04T03:30:00",
         {"2026-10-04T01:00:00+10:30", "2026-10-04T01:30:00+10:30", "2026-10-04T02:30:00+11:00",
          "2026-10-04T03:00:00+11:00"}},
        {"Lord Howe, autumn, twenty minutes", "Australia/Lord_Howe", ts::TWENTY_MINUTES, "2026-04-05T01:20:00",
         "2026-04-05T02:20:00",
         {"2026-04-05T01:20:00+11:00", "2026-04-05T01:40:00+11:00", "2026-04-05T01:40:00+10:30",
          "2026-04-05T02:00:00+10:30"}},
        {"Lord Howe, days", "Australia/Lord_Howe", ts::DAY, "2026-04-04T10:00:00", "2026-04-05T23:00:00",
         {"2026-04-04T00:00:00+11:00", "2026-04-05T00:00:00+11:00"}},
        {"Lord Howe, months", "Australia/Lord_Howe", ts::MONTH, "2026-09-15T00:00:00", "2026-10-15T00:00:00",
         {"2026-09-01T00:00:00+10:30", "2026-10-01T00:00:00+10:30"}},
        {"Caracas, 2007, half an hour back", "America/Caracas", ts::HOUR, "2007-12-09T01:00:00",
         "2007-12-09T05:00:00",
         {"2007-12-09T01:00:00-04:00", "2007-12-09T02:00:00-04:00", "2007-12-09T03:00:00-04:30",
          "2007-12-09T04:00:00-04:30"}},
        {"Kathmandu, 1986, a quarter on at midnight", "Asia/Kathmandu", ts::HOUR, "1985-12-31T22:00:00",
         "1986-01-01T03:00:00",
         {"1985-12-31T22:00:00+05:30", "1985-12-31T23:00:00+05:30", "1986-01-01T01:00:00+05:45",
          "1986-01-01T02:00:00+05:45"}},
        {"Kathmandu, half hours", "Asia/Kathmandu", ts::THIRTY_MINUTES, "1985-12-31T23:00:00",
         "1986-01-01T01:30:00",
         {"1985-12-31T23:00:00+05:30", "1985-12-31T23:30:00+05:30", "1986-01-01T00:30:00+05:45",
          "1986-01-01T01:00:00+05:45"}},
        {"Kathmandu, quarters", "Asia/Kathmandu", ts::FIFTEEN_MINUTES, "1985-12-31T23:30:00", "1986-01-01T00:45:00",
         {"1985-12-31T23:30:00+05:30", "1985-12-31T23:45:00+05:30", "1986-01-01T00:15:00+05:45",
          "1986-01-01T00:30:00+05:45"}},
        // The skipped midnight: the day starts at the change.
        {"Kathmandu, days", "Asia/Kathmandu", ts::DAY, "1985-12-31T00:00:00", "1986-01-02T00:00:00",
         {"1985-12-31T00:00:00+05:30", "1986-01-01T00:15:00+05:45"}},
        // An offset of -00:44:30, written to the minute.
        {"Monrovia, 1972, 44.5 minutes on", "Africa/Monrovia", ts::HOUR, "1972-01-06T22:00:00", "1972-01-07T02:00:00",
         {"1972-01-06T22:00:00-00:44", "1972-01-06T23:00:00-00:44", "1972-01-07T01:00:00+00:00"}},
        {"Monrovia, ten minutes", "Africa/Monrovia", ts::TEN_MINUTES, "1972-01-06T23:40:00", "1972-01-07T01:00:00",
         {"1972-01-06T23:40:00-00:44", "1972-01-06T23:50:00-00:44", "1972-01-07T00:50:00+00:00"}},
        {"Monrovia, days", "Africa/Monrovia", ts::DAY, "1972-01-06T00:00:00", "1972-01-08T00:00:00",
         {"1972-01-06T00:00:00-00:44", "1972-01-07T00:44:30+00:00"}},
        {"Paris, spring, an hour on", "Europe/Paris", ts::HOUR, "2026-03-29T00:00:00", "2026-03-29T05:00:00",
         {"2026-03-29T00:00:00+01:00", "2026-03-29T01:00:00+01:00", "2026-03-29T03:00:00+02:00",
          "2026-03-29T04:00:00+02:00"}},
        {"Paris, autumn, an hour back", "Europe/Paris", ts::HOUR, "2026-10-25T01:00:00", "2026-10-25T04:00:00",
         {"2026-10-25T01:00:00+02:00", "2026-10-25T02:00:00+02:00", "2026-10-25T02:00:00+01:00",
          "2026-10-25T03:00:00+01:00"}},
        {"Paris, autumn, twenty minutes", "Europe/Paris", ts::TWENTY_MINUTES, "2026-10-25T02:20:00",
         "2026-10-25T02:50:00+01:00",
         {"2026-10-25T02:20:00+02:00", "2026-10-25T02:40:00+02:00", "2026-10-25T02:00:00+01:00",
          "2026-10-25T02:20:00+01:00", "2026-10-25T02:40:00+01:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeWindow window = MakeWindow(c.start, c.end, c.zone);
        // Kept because the adjustment overwrites the window, while the count at the end of the
        // loop must start from the unrounded one.
        const TimeWindow asked = window;
        ASSERT_EQ(ts::TimeWindowHelper::AdjustTimeWindow(c.interval, ts::TimeWindowHelper::DEFAULT_ROUNDING_STRATEGY,
                                                         window),
                  0);
        std::vector<std::int64_t> starts;
        ts::Buckets::Starts(window.start.seconds, window.end.seconds, c.interval, window.start.timeZone, starts);
        std::vector<std::string> texts;
        for (std::int64_t t : starts) {
            // Copying the window's start carries its zone over, and only the instant is replaced.
            Date date = window.start;
            date.seconds = t;
            texts.push_back(Format(date));
        }
        EXPECT_EQ(texts, c.starts);
        // Each start is the floor of itself and of the instant before the next, and the next of
        // the one before.
        for (std::size_t i = 0; i < starts.size(); ++i) {
            // The last bucket has no following start in the list, so it is closed by the window's
            // end, which rounding has put on a boundary.
            const std::int64_t next = i + 1 < starts.size() ? starts[i + 1] : window.end.seconds;
            EXPECT_EQ(ts::Buckets::Floor(starts[i], c.interval, window.start.timeZone), starts[i]) << texts[i];
            EXPECT_EQ(ts::Buckets::Floor(next - 1, c.interval, window.start.timeZone), starts[i]) << texts[i];
            EXPECT_EQ(ts::Buckets::Ceil(starts[i] - 1, c.interval, window.start.timeZone), starts[i]) << texts[i];
            EXPECT_EQ(ts::Buckets::Next(starts[i], c.interval, window.start.timeZone), next) << texts[i];
        }
        unsigned int capacity = 0;
        ASSERT_EQ(ts::TimeWindowHelper::CalculateDataPointsCapacity(asked, c.interval, capacity), 0);
        // Counting from the unrounded window must agree with listing from the rounded one. From
        // 10:00 on 4 April to 23:00 on 5 April, for instance, two days are touched and two starts
        // are listed.
        EXPECT_EQ(capacity, starts.size());
    }
}
