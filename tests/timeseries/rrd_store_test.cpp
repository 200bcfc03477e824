/*
 * Writes RRD files with known samples into a temporary store, reads them back through the store's
 * database and compares the answers with values computed from those same samples. A test writes
 * its files, opens a database, takes a source by measurement id and fetches averages or deltas for
 * a window. Code 0 stands for buckets that the kept rows fit exactly, 79 for a complete but
 * approximated answer, and other codes for a refusal. Further tests cover the first stored
 * timestamp, the listing of the store, damaged or unreachable files, and use from several threads.
 */
#include <cctz/time_zone.h>
#include <gtest/gtest.h>
#include <rrd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "support/expected_series.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"
#include "support/time_window.h"
#include "timeseries/rrd_database.h"
#include "timeseries/buckets.h"
#include "timeseries/time_window_helper.h"

namespace ts = nuvl::TimeSeriesDatabase;
using nuvl::Testing::At;
using nuvl::Testing::CivilStarts;
using nuvl::Testing::ExpectedAverage;
using nuvl::Testing::ExpectPoint;
using nuvl::Testing::FileSpec;
using nuvl::Testing::NaN;
using nuvl::Testing::RrdKind;
using nuvl::Testing::RrdSample;
using nuvl::Testing::RrdSpec;
using nuvl::Testing::TempStore;
using nuvl::Testing::ValueAt;
using nuvl::Testing::Window;
using nuvl::Testing::Zone;
using ts::DataPoint;
using ts::QueryInterval;
using ts::TimeWindow;

namespace {

class StoreTest : public ::testing::Test, protected nuvl::Testing::StoreDatabase {
protected:
    // Builds a new database object over the same store and clients on each call, so a test can
    // compare an object that has already answered with a fresh one.
    std::unique_ptr<ts::Rrd::Database> OpenDatabase()
    {
        return std::make_unique<ts::Rrd::Database>(TempStore::PlatformDirectory(), fileSystem, redisClient, rrdClient);
    }
};

}  // namespace

// The window bounds come from civil days and months in Paris, so the expected buckets follow the
// clock changes instead of a fixed number of seconds. The values repeat every 97 hours, which is
// no multiple of a day, so neighbouring days differ in their averages.
TEST_F(StoreTest, AveragesPerCalendarDayAndMonthAcrossBothClockChanges)
{
    const cctz::time_zone paris = Zone("Europe/Paris");
    const std::int64_t first = At(2026, 2, 20, 0, paris);
    const std::int64_t last = At(2026, 11, 10, 0, paris);
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.W", 3600, RrdKind::Continuous);
    rrdFile.samples = nuvl::Testing::MakeSamples(first, last, 3600, [](std::time_t t) { return double((t / 3600) % 97); });
    // Sample 500 lies 20 days and 20 hours after the first, on 12 March at 20:00. It therefore
    // counts in the month of March and in the two-month window, not in the day windows below.
    rrdFile.samples[500].value = NaN;  // a gap inside a day: averaged over the known values only
    store.Write(rrdFile);
    auto db = OpenDatabase();
    auto source = Source(*db, rrdFile.measurementId);
    ASSERT_NE(source, nullptr);

    for (const cctz::civil_day day : {cctz::civil_day(2026, 3, 27), cctz::civil_day(2026, 10, 23)}) {
        // Five starts bound four buckets, the last one being the end of the window. The changes
        // fall on 29 March and 25 October, the third day of each window.
        const auto starts = CivilStarts(paris, day, 5, false);  // four days, one of 23 or 25 hours
        std::vector<DataPoint> points;
        ASSERT_EQ(source->FetchAverage(Window(starts.front(), starts.back(), "Europe/Paris"), ts::DAY, points), 0);
        ASSERT_EQ(points.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            ExpectPoint(points[i], starts[i], ExpectedAverage(rrdFile.samples, starts[i], starts[i + 1]), "Europe/Paris");
        }
    }
    // Nine month starts, 1 March to 1 November, bound eight buckets; the samples reach 10
    // November, so the last month is complete.
    const auto months = CivilStarts(paris, cctz::civil_day(2026, 3, 1), 9, true);
    std::vector<DataPoint> points;
    ASSERT_EQ(source->FetchAverage(Window(months.front(), months.back(), "Europe/Paris"), ts::MONTH, points), 0);
    ASSERT_EQ(points.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        ExpectPoint(points[i], months[i], ExpectedAverage(rrdFile.samples, months[i], months[i + 1]), "Europe/Paris");
    }
    points.clear();
    // March and April as one bucket: the expected value is the average over the known rows of both
    // months, which is not the mean of the two monthly averages, as the months differ in length.
    ASSERT_EQ(source->FetchAverage(Window(months[0], months[2], "Europe/Paris"), ts::FULL_PERIOD, points), 0);
    ASSERT_EQ(points.size(), 1u);
    ExpectPoint(points[0], months[0], ExpectedAverage(rrdFile.samples, months[0], months[2]), "Europe/Paris");
}

// A delta is the running total at a bucket's end minus the one at its start, so a row has to end
// on each boundary. Kolkata's midnight is 18:30 UTC, which half-hour rows meet and hour rows would
// miss.
TEST_F(StoreTest, DeltasOfARunningTotalPerDayInHalfHourAndDaylightSavingZones)
{
    const cctz::time_zone kolkata = Zone("Asia/Kolkata");
    const std::int64_t first = At(2026, 3, 20, 0, kolkata);
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.WHr", 1800, RrdKind::Integrated);
    // The lambda adds to this variable on each call, so the samples form a running total only when
    // they are made in order of time.
    double total = 1000;
    rrdFile.samples = nuvl::Testing::MakeSamples(first, first + 20 * 86400, 1800, [&total](std::time_t t) {
        total += double((t / 1800) % 7);
        return total;
    });
    // An unknown index at a Kolkata midnight makes the two days around it unknown.
    rrdFile.samples[6 * 48].value = NaN;
    store.Write(rrdFile);
    auto db = OpenDatabase();
    auto source = Source(*db, rrdFile.measurementId);
    ASSERT_NE(source, nullptr);

    for (const std::string zoneName : {"Asia/Kolkata", "Europe/Paris"}) {
        SCOPED_TRACE(zoneName);
        // Eight starts give the seven days from 24 to 30 March. For Kolkata, sample 6 * 48 is the
        // midnight of the 26th, so the 25th and the 26th have no delta; for Paris the window holds
        // the 23-hour day of the 29th.
        const auto starts = CivilStarts(Zone(zoneName), cctz::civil_day(2026, 3, 24), 8, false);
        std::vector<DataPoint> points;
        ASSERT_EQ(source->FetchDelta(Window(starts.front(), starts.back(), zoneName), ts::DAY, points), 0);
        ASSERT_EQ(points.size(), 7u);
        bool sawUnknown = false;
        for (std::size_t i = 0; i < 7; ++i) {
            // NaN at either boundary makes the difference NaN, which is how one missing total
            // costs two days.
            const double expected = ValueAt(rrdFile.samples, starts[i + 1]) - ValueAt(rrdFile.samples, starts[i]);
            sawUnknown = sawUnknown || std::isnan(expected);
            ExpectPoint(points[i], starts[i], expected, zoneName);
        }
        // Keeps the gap from going unnoticed: it has to show in Kolkata's days, and must not in
        // those of Paris, whose midnights fall at 23:00 or 22:00 UTC.
        EXPECT_EQ(sawUnknown, std::string(zoneName) == "Asia/Kolkata");
    }
    // Hours of a half-hour zone fall on the base step's rows.
    const std::int64_t hourStart = At(2026, 3, 22, 10, kolkata);
    std::vector<DataPoint> points;
    // 10:00 in Kolkata is 04:30 UTC, so these hours start and end on the half hour.
    ASSERT_EQ(source->FetchDelta(Window(hourStart, hourStart + 3 * 3600, "Asia/Kolkata"), ts::HOUR, points), 0);
    ASSERT_EQ(points.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int64_t t = hourStart + std::int64_t(i) * 3600;
        ExpectPoint(points[i], t, ValueAt(rrdFile.samples, t + 3600) - ValueAt(rrdFile.samples, t), "Asia/Kolkata");
    }
}

// Checks that a delta depends on the totals at the two boundaries of a bucket and not on the rows
// between them, whatever their number.
TEST_F(StoreTest, DeltasOverManyRowsPerBucketComeFromTheRowsAtTheBoundaries)
{
    // Six days of one-minute running totals: a day or the whole window spans thousands of rows.
    const cctz::time_zone paris = Zone("Europe/Paris");
    const std::int64_t first = At(2026, 3, 26, 0, paris);
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.WHr", 60, RrdKind::Integrated);
    double total = 0;
    rrdFile.samples = nuvl::Testing::MakeSamples(first, first + 6 * 86400, 60, [&total](std::time_t t) {
        return total += double((t / 60) % 11);
    });
    // An unknown total at the midnight of 2026-03-30 makes the days on both sides unknown.
    const std::int64_t unknown = At(2026, 3, 30, 0, paris);
    // The row is found by its time because the 23-hour day shifts the count: this midnight is 95
    // hours after the first sample, not 96.
    for (RrdSample& sample : rrdFile.samples) {
        if (sample.time == unknown) {
            sample.value = NaN;
        }
    }
    store.Write(rrdFile);
    auto db = OpenDatabase();
    auto source = Source(*db, rrdFile.measurementId);
    // Six starts bound five days, 26 to 30 March. The days of the 29th and the 30th share the
    // unknown midnight and lose their deltas.
    const auto days = CivilStarts(paris, cctz::civil_day(2026, 3, 26), 6, false);  // the 23-hour day included
    struct Case {
        const char* name;
        QueryInterval interval;
        std::vector<std::int64_t> bounds;  // each bucket's start, then the window's end
    };
    // The second case starts at 00:07 on the first day and ends more than five days later, with
    // the unknown midnight inside it; as that row is on neither boundary, it does not matter. The
    // last case, despite its name, ends exactly on the unknown total.
    const Case cases[] = {
        {"days", ts::DAY, days},
        {"whole window", ts::FULL_PERIOD, {first + 7 * 60, first + 5 * 86400 + 13 * 60}},
        {"whole window from before the file", ts::FULL_PERIOD, {first - 86400, first + 2 * 86400}},
        {"whole window over the unknown total", ts::FULL_PERIOD, {first + 60, unknown}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DataPoint> points;
        // Unknown totals do not change the code: the fetch still returns 0 with a point for each
        // bucket.
        ASSERT_EQ(source->FetchDelta(Window(c.bounds.front(), c.bounds.back(), "Europe/Paris"), c.interval, points), 0);
        ASSERT_EQ(points.size(), c.bounds.size() - 1);
        for (std::size_t i = 0; i + 1 < c.bounds.size(); ++i) {
            ExpectPoint(points[i], c.bounds[i], nuvl::Testing::ExpectedDelta(rrdFile.samples, 60, c.bounds[i], c.bounds[i + 1]),
                        "Europe/Paris");
        }
    }
}

// Rounds a window that fits no hour and checks which hour buckets the following fetch then
// answers.
TEST_F(StoreTest, AdjustedWindowsFetchTheBucketsThatCoverThem)
{
    const cctz::time_zone utc = cctz::utc_time_zone();
    const std::int64_t first = At(2026, 1, 1, 0, utc);
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.IA", 300, RrdKind::Continuous);
    rrdFile.samples = nuvl::Testing::MakeSamples(first, first + 2 * 86400, 300, [](std::time_t t) { return double(t % 1000); });
    store.Write(rrdFile);
    auto db = OpenDatabase();
    auto source = Source(*db, rrdFile.measurementId);
    ASSERT_NE(source, nullptr);

    const std::int64_t start = first + 3600 + 7 * 60;  // 01:07
    const std::int64_t end = first + 5 * 3600 + 40 * 60;  // 05:40
    struct Case {
        ts::TimeWindowHelper::RoundingStrategy strategy;
        std::int64_t firstBucket;
        std::size_t count;
    };
    // The first number of a strategy applies to the start and the second to the end; 0 rounds down
    // and 1 up. For 01:07 to 05:40, {0, 1} gives 01:00 to 06:00 with five buckets, and {1, 1}
    // gives 02:00 to 06:00 with four.
    for (const Case& c : {Case{{0, 1}, first + 3600, 5}, Case{{1, 1}, first + 2 * 3600, 4}}) {
        // AdjustTimeWindow changes the window in place, so each case starts from a new one.
        TimeWindow window = Window(start, end, "UTC");
        ASSERT_EQ(ts::TimeWindowHelper::AdjustTimeWindow(ts::HOUR, c.strategy, window), 0);
        std::vector<DataPoint> points;
        ASSERT_EQ(source->FetchAverage(window, ts::HOUR, points), 0);
        ASSERT_EQ(points.size(), c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            const std::int64_t t = c.firstBucket + std::int64_t(i) * 3600;
            ExpectPoint(points[i], t, ExpectedAverage(rrdFile.samples, t, t + 3600), "UTC");
        }
    }
    // Buckets after the last update are unknown, not missing.
    std::vector<DataPoint> points;
    // The samples end at midnight after the second day. The window covers the second to the fourth
    // day, so one bucket is known and two follow as points that are not good.
    ASSERT_EQ(source->FetchAverage(Window(first + 86400, first + 4 * 86400, "UTC"), ts::DAY, points), 0);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_TRUE(points[0].good);
    EXPECT_FALSE(points[1].good);
    EXPECT_FALSE(points[2].good);
}

// Runs once for averages and once for deltas, since the bound has to hold for both kinds of fetch.
TEST_F(StoreTest, AFetchAnswersAtMostTheLimitOfPoints)
{
    const cctz::time_zone utc = cctz::utc_time_zone();
    const std::int64_t first = At(2026, 1, 1, 0, utc);
    for (const RrdKind kind : {RrdKind::Continuous, RrdKind::Integrated}) {
        RrdSpec rrdFile = FileSpec(kind == RrdKind::Continuous ? "site1.gw01.meter07.IA" : "site1.gw01.meter07.WHr", 3600, kind);
        rrdFile.samples = nuvl::Testing::MakeSamples(first, first + 2 * 86400, 3600, [](std::time_t t) { return double(t / 3600); });
        store.Write(rrdFile);
        auto db = OpenDatabase();
        auto source = Source(*db, rrdFile.measurementId);
        ASSERT_NE(source, nullptr);
        // Asks for the given number of days from the first sample on, with the fetch that suits
        // the kind of file.
        auto fetch = [&](std::int64_t days, std::vector<DataPoint>& points) {
            const TimeWindow window = Window(first, first + days * 86400, "UTC");
            return kind == RrdKind::Continuous ? source->FetchAverage(window, ts::DAY, points)
                                               : source->FetchDelta(window, ts::DAY, points);
        };
        std::vector<DataPoint> points;
        // Exactly the limit is still answered. The file covers two days, so nearly all of these
        // points are unknown, and they count toward the limit like known ones.
        ASSERT_EQ(fetch(ts::MAX_FETCH_POINTS, points), 0);
        EXPECT_EQ(points.size(), ts::MAX_FETCH_POINTS);
        EXPECT_TRUE(points[0].good);
        // Emptied first, so that the check after the refusal shows that the refused fetch added
        // nothing.
        points.clear();
        // A window decades into the future is refused before anything is allocated for it.
        EXPECT_EQ(fetch(ts::MAX_FETCH_POINTS + 1, points), nuv::kelm::Code::TOO_MANY_POINTS);
        EXPECT_TRUE(points.empty());
    }
}

// The base archive keeps just the last two hours of three days of samples, while the windows lie
// on the second day. The hour archive has to answer them, exactly or approximately, depending on
// the buckets asked for.
TEST_F(StoreTest, AWindowKeptOnlyInACoarserArchiveAnswersItsBucketsWith79)
{
    const cctz::time_zone utc = cctz::utc_time_zone();
    const std::int64_t first = At(2026, 1, 1, 0, utc);
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.VAN", 300, RrdKind::Continuous);
    rrdFile.baseRows = 24;                   // two hours at the base step
    rrdFile.coarser = {{12, 24 * 10}};       // ten days of hours
    rrdFile.samples = nuvl::Testing::MakeSamples(first, first + 3 * 86400, 300, [](std::time_t t) { return double(t % 3600) / 300; });
    store.Write(rrdFile);
    auto db = OpenDatabase();
    auto source = Source(*db, rrdFile.measurementId);
    ASSERT_NE(source, nullptr);

    // Quarter hours from hour rows: a bucket holds the hour row that ends inside it, if any.
    const std::int64_t start = first + 86400 + 3600;
    std::vector<DataPoint> points;
    ASSERT_EQ(source->FetchAverage(Window(start, start + 3 * 3600, "UTC"), ts::FIFTEEN_MINUTES, points), 79);
    ASSERT_EQ(points.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        const std::int64_t t = start + std::int64_t(i) * 900;
        // The last full hour at or before the end of the quarter. It lies inside the bucket for
        // the fourth quarter of an hour alone: for i = 3 the bucket 01:45 to 02:00 ends with the
        // hour row 01:00 to 02:00.
        const std::int64_t hourEnd = t + 900 - (t + 900) % 3600;
        // The three other quarters hold no row end and are expected as unknown, not filled with
        // the average of the hour around them.
        ExpectPoint(points[i], t, i % 4 == 3 ? ExpectedAverage(rrdFile.samples, hourEnd - 3600, hourEnd) : NaN, "UTC");
    }
    // When the coarse step fits the buckets, they are exact.
    points.clear();
    ASSERT_EQ(source->FetchAverage(Window(start, start + 3 * 3600, "UTC"), ts::HOUR, points), 0);
    ASSERT_EQ(points.size(), 3u);
    // The first stored sample lies beyond the base archive, at the start of the first known hour.
    long long firstStored = 0;
    ASSERT_EQ(source->GetFirstTimestamp(firstStored), 0);
    // The hour row that ends with the first sample has one known step of twelve and stays unknown.
    // The next row is the earliest known one, and it starts at first.
    EXPECT_EQ(firstStored, first);

    // Deltas of a running total kept only hourly, from a window that starts inside an hour: each
    // quarter is the total at the last hour at or before its end minus that at or before its start.
    RrdSpec total = FileSpec("site1.gw01.meter07.WHr", 300, RrdKind::Integrated);
    total.baseRows = 24;
    total.coarser = {{12, 24 * 10}};
    // The total grows by 1 every five minutes, hence by 12 in an hour.
    total.samples = nuvl::Testing::MakeSamples(first, first + 3 * 86400, 300, [](std::time_t t) { return double(t) / 300; });
    store.Write(total);
    auto totals = Source(*db, total.measurementId);
    ASSERT_NE(totals, nullptr);
    points.clear();
    ASSERT_EQ(totals->FetchDelta(Window(start + 900, start + 3 * 3600, "UTC"), ts::FIFTEEN_MINUTES, points), 79);
    ASSERT_EQ(points.size(), 11u);
    for (std::size_t i = 0; i < 11; ++i) {
        // Quarter i ends at start + 1800 + i * 900. For i = 2 that is start + 3600, where the last
        // known total moves on by an hour and the delta is 12. In the quarters between, both
        // boundaries see the same hour row and the delta is 0, which is a known value and not a
        // gap.
        ExpectPoint(points[i], start + 900 + std::int64_t(i) * 900, i % 4 == 2 ? 12.0 : 0.0, "UTC");
    }
}

// Uses three files: one whose values begin late, one without a known value, and one whose values
// stopped early. The answer must come from the earliest known row in each, and a file with none
// must give a code.
TEST_F(StoreTest, FirstStoredSampleIsTheEarliestKnownValue)
{
    constexpr std::int64_t first = 1767225600;  // 2026-01-01T00:00:00Z
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.Hz", 60, RrdKind::Continuous);
    rrdFile.samples = nuvl::Testing::MakeSamples(first, first + 7200, 60, [](std::time_t t) {
        return t < first + 1800 ? NaN : 50.0;
    });
    store.Write(rrdFile);
    RrdSpec empty = FileSpec("site1.gw01.meter07.TMP", 60, RrdKind::Continuous);
    empty.samples = nuvl::Testing::MakeSamples(first, first + 600, 60, [](std::time_t) { return NaN; });
    store.Write(empty);
    // Known values long ago, none lately: still a first stored sample.
    RrdSpec stale = FileSpec("site1.gw01.meter07.VAN", 60, RrdKind::Continuous);
    stale.samples = nuvl::Testing::MakeSamples(first, first + 7200, 60, [](std::time_t t) {
        return t < first + 300 ? 230.0 : NaN;
    });
    store.Write(stale);
    auto db = OpenDatabase();
    long long firstStored = 0;
    // An average holds from the start of its row.
    ASSERT_EQ(Source(*db, rrdFile.measurementId)->GetFirstTimestamp(firstStored), 0);
    // The first known sample ends the row from 00:29 to 00:30, so the answer is 00:29.
    EXPECT_EQ(firstStored, first + 1800 - 60);
    ASSERT_EQ(Source(*db, stale.measurementId)->GetFirstTimestamp(firstStored), 0);
    EXPECT_EQ(firstStored, first - 60);
    // There is no time to report when every row is unknown, so the call fails instead of returning
    // 0 with some default time.
    EXPECT_NE(Source(*db, empty.measurementId)->GetFirstTimestamp(firstStored), 0);
    // A file without any known value is simply not queryable, so that a request naming it
    // still serves its other measurements.
    EXPECT_EQ(db->CheckDataSource(rrdFile.measurementId), 0);
    EXPECT_EQ(db->CheckDataSource(stale.measurementId), 0);
    EXPECT_NE(db->CheckDataSource(empty.measurementId), 0);
}

// Neither archive can be trusted to reach back further just because of its step, so the answer has
// to be the earlier of what both hold.
TEST_F(StoreTest, FirstStoredSampleIsTheEarliestOfFineAndCoarseArchives)
{
    const std::int64_t first = 1767225600;  // 2026-01-01T00:00:00Z
    // Values from 00:40 to 02:45: the two-hour base archive starts with the row (00:45, 00:50] and
    // holds a value there, while the hour row ending at 01:00 is too incomplete to be known.
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.W", 300, RrdKind::Continuous);
    rrdFile.baseRows = 24;
    rrdFile.coarser = {{12, 240}};
    // The last sample is at 02:45, and 24 rows back from there the oldest base row ends at 00:50.
    // The hour row ending at 01:00 has samples from 00:40 on, five of its twelve steps.
    rrdFile.samples = nuvl::Testing::MakeSamples(first + 2400, first + 10200, 300, [](std::time_t) { return 1.0; });
    store.Write(rrdFile);
    auto db = OpenDatabase();
    long long firstStored = 0;
    ASSERT_EQ(Source(*db, rrdFile.measurementId)->GetFirstTimestamp(firstStored), 0);
    // 2700 seconds are 00:45, the start of the oldest base row. The first known hour row starts at
    // 01:00, so looking at the coarse archive alone would answer 3600.
    EXPECT_EQ(firstStored, first + 2700);
}

// Asks the same database object before and after the file grows: a remembered answer has to change
// once the rows it came from have moved.
TEST_F(StoreTest, ARememberedFirstSampleFollowsItsFileAsItIsUpdated)
{
    // An hour of one-minute rows and hour rows; values from 10:20. The minute archive holds the
    // first value while it still keeps a row before it; once that value is its oldest row, the
    // hour row (10:00, 11:00], known from 40 of its minutes, reaches further back.
    constexpr std::int64_t ten = 1767261600;  // 2026-01-01T10:00:00Z
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.Hz", 60, RrdKind::Continuous);
    rrdFile.baseRows = 60;
    rrdFile.coarser = {{60, 24}};
    // One sample a minute from 09:00 to 11:00, unknown up to and including 10:20. The first known
    // one is at 10:21, and its row starts at 10:20. The minute archive then holds the rows ending
    // from 10:01 to 11:00.
    rrdFile.samples = nuvl::Testing::MakeSamples(ten - 3600, ten + 3600, 60, [](std::time_t t) {
        return t <= ten + 20 * 60 ? NaN : 50.0;
    });
    const std::string path = store.Write(rrdFile);
    auto db = OpenDatabase();
    long long firstStored = 0;
    ASSERT_EQ(Source(*db, rrdFile.measurementId)->GetFirstTimestamp(firstStored), 0);
    EXPECT_EQ(firstStored, ten + 20 * 60);

    // Twenty more minutes, written in place as a device does: the row (10:20, 10:21] is now the
    // minute archive's oldest.
    std::vector<std::string> updates;
    // Twenty updates, 11:01 to 11:20, move the oldest minute row from the one ending at 10:01 to
    // the one ending at 10:21.
    for (std::int64_t t = ten + 3600 + 60; t <= ten + 3600 + 20 * 60; t += 60) {
        updates.push_back(std::to_string(t) + ":50");
    }
    std::vector<const char*> arguments;
    // The pointers are taken once updates has its final size. Adding to it afterwards could move
    // the strings and leave these pointers dangling.
    for (const std::string& update : updates) {
        arguments.push_back(update.c_str());
    }
    // With no template given, librrd assigns the value after the colon to the file's data sources
    // in order; here there is one.
    ASSERT_EQ(rrd_update_r(path.c_str(), nullptr, static_cast<int>(arguments.size()), arguments.data()), 0)
        << rrd_get_error();
    ASSERT_EQ(Source(*db, rrdFile.measurementId)->GetFirstTimestamp(firstStored), 0);
    // The answer goes back from 10:20 to 10:00, although the file only gained newer rows.
    EXPECT_EQ(firstStored, ten);
    // A fresh store finds the same.
    ASSERT_EQ(Source(*OpenDatabase(), rrdFile.measurementId)->GetFirstTimestamp(firstStored), 0);
    EXPECT_EQ(firstStored, ten);
}

// The changes are half an hour, so hour buckets cannot be stepped by 3600 seconds. The expected
// starts are written out with their offsets, which makes the jump from one offset to the other
// visible in each case.
TEST_F(StoreTest, HoursAcrossAHalfHourClockChangeHoldTheRowsOfTheLongerHour)
{
    // Half-hour rows: both kinds of answer are exact, and the hour around Lord Howe's change holds
    // three rows.
    struct Case {
        const char* name;
        RrdKind kind;
        std::string start;
        std::string end;
        std::vector<std::string> starts;
    };
    // In autumn, 01:00+11:00 to 02:00+10:30 lasts 90 minutes. In spring the clock skips from 02:00
    // to 02:30, and 01:00+10:30 to 03:00+11:00 lasts 90 minutes too, so no bucket starts at 02:00
    // and there are six instead of seven.
    const Case cases[] = {
        {"autumn, averages", RrdKind::Continuous, "2026-04-04T22:00:00", "2026-04-05T05:00:00",
         {"2026-04-04T22:00:00+11:00", "2026-04-04T23:00:00+11:00", "2026-04-05T00:00:00+11:00",
          "2026-04-05T01:00:00+11:00", "2026-04-05T02:00:00+10:30", "2026-04-05T03:00:00+10:30",
          "2026-04-05T04:00:00+10:30"}},
        {"autumn, deltas", RrdKind::Integrated, "2026-04-04T22:00:00", "2026-04-05T05:00:00",
         {"2026-04-04T22:00:00+11:00", "2026-04-04T23:00:00+11:00", "2026-04-05T00:00:00+11:00",
          "2026-04-05T01:00:00+11:00", "2026-04-05T02:00:00+10:30", "2026-04-05T03:00:00+10:30",
          "2026-04-05T04:00:00+10:30"}},
        {"spring, averages", RrdKind::Continuous, "2026-10-03T22:00:00", "2026-10-04T05:00:00",
         {"2026-10-03T22:00:00+10:30", "2026-10-03T23:00:00+10:30", "2026-10-04T00:00:00+10:30",
          "2026-10-04T01:00:00+10:30", "2026-10-04T03:00:00+11:00", "2026-10-04T04:00:00+11:00"}},
        {"spring, deltas", RrdKind::Integrated, "2026-10-03T22:00:00", "2026-10-04T05:00:00",
         {"2026-10-03T22:00:00+10:30", "2026-10-03T23:00:00+10:30", "2026-10-04T00:00:00+10:30",
          "2026-10-04T01:00:00+10:30", "2026-10-04T03:00:00+11:00", "2026-10-04T04:00:00+11:00"}},
    };
    const std::string zoneName = "Australia/Lord_Howe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeWindow window;
        ASSERT_EQ(window.start.Initialize(c.start, zoneName), 0);
        ASSERT_EQ(window.end.Initialize(c.end, zoneName), 0);
        const bool integrated = c.kind == RrdKind::Integrated;
        RrdSpec rrdFile = FileSpec(integrated ? "site1.gw01.meter07.WHr" : "site1.gw01.meter07.W", 1800, c.kind);
        double total = 0;
        // The samples extend a day beyond both ends, so that the rows at the outer boundaries
        // exist; a delta needs the total at the very start of the window.
        rrdFile.samples = nuvl::Testing::MakeSamples(window.start.seconds - 86400, window.end.seconds + 86400, 1800,
                                                     [integrated, &total](std::time_t t) {
                                                         const double value = double((t / 1800) % 7 + 1);
                                                         // The total grows in the integrated case only;
                                                         // averages get the plain value.
                                                         return integrated ? (total += value) : value;
                                                     });
        store.Write(rrdFile);
        auto db = OpenDatabase();
        auto source = Source(*db, rrdFile.measurementId);
        std::vector<DataPoint> points;
        ASSERT_EQ(integrated ? source->FetchDelta(window, ts::HOUR, points) : source->FetchAverage(window, ts::HOUR, points),
                  0);
        ASSERT_EQ(points.size(), c.starts.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            ts::Date::Date expected;
            ASSERT_EQ(expected.Initialize(c.starts[i], zoneName), 0);
            // The end of a bucket is taken from the next point of the answer. That point is itself
            // compared with its expected start in the next round, so a wrong one still fails.
            const std::int64_t end = i + 1 < c.starts.size() ? points[i + 1].timestamp.seconds : window.end.seconds;
            ExpectPoint(points[i], expected.seconds, nuvl::Testing::ExpectedBucket(rrdFile, 1800, expected.seconds, end),
                        zoneName);
        }
    }
}

// Two hours of 90 minutes make a window one hour longer than its number of buckets. A limit worked
// out from the seconds alone would then differ from the points really answered, so the test counts
// the buckets themselves.
TEST_F(StoreTest, AnAnswerNeverHoldsMoreThanTheFetchLimitAlsoWhereTwoHalfHourChangesMeet)
{
    // Lord Howe moves its clocks by half an hour twice a year; each change leaves a longer hour.
    const cctz::time_zone zone = Zone("Australia/Lord_Howe");
    const std::int64_t start = At(2026, 1, 1, 0, zone);
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.W", 3600, RrdKind::Continuous);
    rrdFile.samples = nuvl::Testing::MakeSamples(start, start + 30 * 86400, 3600, [](std::time_t) { return 1.0; });
    store.Write(rrdFile);
    auto db = OpenDatabase();
    auto source = Source(*db, rrdFile.measurementId);
    std::vector<std::int64_t> bounds{start};
    // Leaves MAX_FETCH_POINTS + 2 boundaries. The element at MAX_FETCH_POINTS closes the largest
    // window that is allowed, and the one after it closes the smallest that is refused.
    while (bounds.size() <= ts::MAX_FETCH_POINTS + 1) {
        // Each boundary is derived from the one before it, so that the longer hours are counted as
        // one bucket each.
        bounds.push_back(ts::Buckets::Next(bounds.back(), ts::HOUR, zone));
    }
    // Hour rows miss the half-hour boundaries of its standard time: approximated, 79.
    std::vector<DataPoint> points;
    ASSERT_EQ(source->FetchAverage(Window(start, bounds[ts::MAX_FETCH_POINTS], "Australia/Lord_Howe"), ts::HOUR, points),
              79);
    EXPECT_EQ(points.size(), ts::MAX_FETCH_POINTS);
    points.clear();
    // One bucket more turns the approximated answer into a refusal without points.
    EXPECT_EQ(source->FetchAverage(Window(start, bounds[ts::MAX_FETCH_POINTS + 1], "Australia/Lord_Howe"), ts::HOUR,
                                   points),
              nuv::kelm::Code::TOO_MANY_POINTS);
    EXPECT_TRUE(points.empty());
}

// Offers day rows and week rows for a window of six days. The base archive reaches back two hours
// from the last sample and cannot serve it.
TEST_F(StoreTest, AWholeWindowIsExactWhenAnArchiveFitsItsEndsEvenIfACloserOneDoesNot)
{
    const cctz::time_zone utc = cctz::utc_time_zone();
    const std::int64_t first = At(2026, 1, 1, 0, utc);
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.W", 300, RrdKind::Continuous);
    rrdFile.baseRows = 24;
    rrdFile.coarser = {{288, 60}, {2016, 10}};  // days and weeks
    // Each whole day averages 143.5, the mean of 0 to 287, so it is code 0 that shows that the day
    // rows answered.
    rrdFile.samples = nuvl::Testing::MakeSamples(first, first + 30 * 86400, 300, [](std::time_t t) { return double(t % 86400) / 300; });
    store.Write(rrdFile);
    auto db = OpenDatabase();
    auto source = Source(*db, rrdFile.measurementId);
    ASSERT_NE(source, nullptr);
    // Both ends are multiples of six days: a week is the step nearest to that, a day the one
    // that falls on both ends.
    const std::int64_t start = At(2026, 1, 13, 0, utc);
    // The start is day 20466 since 1970, which is 6 * 3411 but no multiple of 7, so week rows do
    // not end there. The assertion guards this property should the date be changed.
    ASSERT_EQ(start % (6 * 86400), 0);
    std::vector<DataPoint> points;
    ASSERT_EQ(source->FetchAverage(Window(start, start + 6 * 86400, "UTC"), ts::FULL_PERIOD, points), 0);
    ASSERT_EQ(points.size(), 1u);
    ExpectPoint(points[0], start, ExpectedAverage(rrdFile.samples, start, start + 6 * 86400), "UTC");
}

// Checks that a file's base step is reported as the matching query interval, and that a step
// without one is refused.
TEST_F(StoreTest, SamplingPeriodOfEveryBaseStep)
{
    // The order matters: the position of a step is compared below with the numeric value of its
    // QueryInterval, so 60 has to stay at 0 and 3600 at 10.
    const unsigned long steps[] = {60, 120, 180, 300, 360, 600, 720, 900, 1200, 1800, 3600};
    auto db = OpenDatabase();
    for (unsigned long i = 0; i < std::size(steps); ++i) {
        RrdSpec rrdFile = FileSpec("site1.gw01.step" + std::to_string(steps[i]) + ".W", steps[i], RrdKind::Continuous);
        // A single known sample is enough for CheckDataSource, which would refuse a file without
        // one.
        rrdFile.samples = {{std::time_t(1767225600), 1.0}};
        store.Write(rrdFile);
        ts::DataSource* source = nullptr;
        ASSERT_EQ(db->GetDataSource(rrdFile.measurementId, source), 0);
        // Set to a value that none of these steps should give, so that a call returning 0 without
        // writing it would be noticed.
        ts::QueryInterval period = ts::FULL_PERIOD;
        EXPECT_EQ(source->GetSamplingPeriod(period), 0);
        EXPECT_EQ(period, static_cast<ts::QueryInterval>(i));
        // GetDataSource hands over a raw pointer that the caller has to delete.
        delete source;
        EXPECT_EQ(db->CheckDataSource(rrdFile.measurementId), 0);
    }
    RrdSpec odd = FileSpec("site1.gw01.odd.W", 450, RrdKind::Continuous);
    odd.samples = {{std::time_t(1767225600), 1.0}};
    store.Write(odd);
    ts::DataSource* source = nullptr;
    ASSERT_EQ(db->GetDataSource(odd.measurementId, source), 0);
    // 450 seconds match no interval. The source can still be opened, but the sampling period gives
    // a code and leaves the variable as it was, and CheckDataSource refuses the file.
    ts::QueryInterval period = ts::DAY;
    EXPECT_NE(source->GetSamplingPeriod(period), 0);
    EXPECT_EQ(period, ts::DAY);
    delete source;
    EXPECT_NE(db->CheckDataSource(odd.measurementId), 0);
}

// Goes through damaged files, a wrong data source name, a directory, a missing file and ids that
// are no plain names. No call may report a usable source or leave a pointer behind on failure.
TEST_F(StoreTest, BadFilesAndPathLikeIdsGiveACodeNotAnAnswer)
{
    RrdSpec good = FileSpec("site1.gw01.meter07.W", 300, RrdKind::Continuous);
    good.samples = nuvl::Testing::MakeSamples(1767225600, 1767225600 + 86400, 300, [](std::time_t) { return 5.0; });
    const std::string goodPath = store.Write(good);
    std::string bytes;
    {
        std::ifstream in(goodPath, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Cut in half, the file may still have a complete header while rows are missing; cut to 100
    // bytes, even the header is incomplete.
    store.WriteRaw("site1.gw01.meter07.TRUNC.rrd", bytes.substr(0, bytes.size() / 2));
    store.WriteRaw("site1.gw01.meter07.HEAD.rrd", bytes.substr(0, 100));
    store.WriteRaw("site1.gw01.meter07.GARBAGE.rrd", std::string(4096, 'x'));
    store.WriteRaw("site1.gw01.meter07.EMPTY.rrd", "");
    RrdSpec otherName = good;
    otherName.measurementId = "site1.gw01.meter07.OTHER";
    // A valid RRD file, but its data source does not have the name that the other files use.
    otherName.dataSourceName = "power";
    store.Write(otherName);
    std::filesystem::create_directory(store.Directory() + "/site1.gw01.meter07.DIR.rrd");
    // A real file outside the store that a path-like id would reach.
    RrdSpec outside = good;
    outside.measurementId = "x.y.z.w";
    // Written at the root of the temporary folder, so that the ids with ../ below would find a
    // real file if they were joined to the store's path unchecked.
    nuvl::Testing::WriteRrdFile(store.Root(), outside);

    auto db = OpenDatabase();
    // The length of 22 keeps the zero byte and the x after it in the id. Read as a C string, it
    // would end after the 20 characters that name the good file.
    const std::string bad[] = {
        "site1.gw01.meter07.TRUNC", "site1.gw01.meter07.HEAD",  "site1.gw01.meter07.GARBAGE",
        "site1.gw01.meter07.EMPTY", "site1.gw01.meter07.OTHER", "site1.gw01.meter07.DIR",
        "site1.gw01.meter07.NONE",  "../../x.y.z.w",            "site1.gw01.meter07/../../../x.y.z.w",
        "/x.y.z.w",                 "",                         std::string("site1.gw01.meter07.W\0x", 22),
        "site1.gw01.meter07." + std::string(200, 'W'),
    };
    for (const std::string& id : bad) {
        SCOPED_TRACE(id);
        EXPECT_NE(db->CheckDataSource(id), 0);
        ts::DataSource* source = nullptr;
        EXPECT_NE(db->GetDataSource(id, source), 0);
        EXPECT_EQ(source, nullptr);
        // Starts as null, so the check in the else branch shows that a failed call did not set it.
        ts::NumericalDataSource* numerical = nullptr;
        const auto rc = db->GetNumericalDataSource(id, numerical);
        if (rc == 0) {
            // librrd may accept a damaged file's header; its data must then still fail cleanly.
            std::vector<DataPoint> points;
            const auto fetch = numerical->FetchAverage(Window(1767225600, 1767225600 + 3600, "UTC"), ts::HOUR, points);
            EXPECT_NE(fetch, 0);
            delete numerical;
        } else {
            EXPECT_EQ(numerical, nullptr);
        }
    }
    // The intact file is still accepted after the bad ones, so the refusals above are not due to
    // the store as a whole.
    EXPECT_EQ(db->CheckDataSource(good.measurementId), 0);
}

// Lists a folder in which valid files lie beside a text file, an id with three parts, a backup
// name, a bare extension and a directory with a valid name.
TEST_F(StoreTest, ListsOnlyFilesNamedByValidIds)
{
    for (const std::string id : {"site1.gw01.meter07.562", "site1.gw01.meter07.W", "site2.gw01.m1.WHr~day"}) {
        RrdSpec rrdFile = FileSpec(id, 300, RrdKind::Continuous);
        rrdFile.samples = {{std::time_t(1767225600), 1.0}};
        store.Write(rrdFile);
    }
    store.WriteRaw("notes.txt", "x");
    store.WriteRaw("site1.gw01.meter07.rrd", "x");
    store.WriteRaw("site1.gw01.meter07.562.rrd.bak", "x");
    store.WriteRaw(".rrd", "x");
    std::filesystem::create_directory(store.Directory() + "/site1.gw01.meter07.DIR.rrd");
    auto db = OpenDatabase();
    // The set starts with a name that is not in the store: listing adds to what the caller passes
    // and does not clear it.
    std::set<std::string> names{"kept.a.b.c"};
    ASSERT_EQ(db->ListDataSources(names), 0);
    EXPECT_EQ(names, (std::set<std::string>{"kept.a.b.c", "site1.gw01.meter07.562", "site1.gw01.meter07.W",
                                            "site2.gw01.m1.WHr~day"}));

    // A store folder that does not exist counts as an empty store and gives 0, unlike the next
    // case, where a file stands in its place.
    std::filesystem::remove_all(store.Directory());
    names.clear();
    EXPECT_EQ(db->ListDataSources(names), 0);
    EXPECT_TRUE(names.empty());

    // The parent folder is ensured first, since the stream below could not create its file without
    // it.
    std::filesystem::create_directories(store.Root() + "/var");
    std::ofstream(store.Directory()) << "not a directory";
    EXPECT_NE(db->ListDataSources(names), 0);
}

TEST_F(StoreTest, AStoreThatIsNoFolderGivesACode)
{
    // Unlike permissions, this binds root too.
    std::filesystem::remove_all(store.Directory());
    std::ofstream(store.Directory()) << "not a folder";
    auto db = OpenDatabase();
    std::set<std::string> names;
    EXPECT_NE(db->ListDataSources(names), 0);
    EXPECT_TRUE(names.empty());
    // Looking up a single id has to fail as well, because no file can be opened below something
    // that is not a folder.
    EXPECT_NE(db->CheckDataSource("site1.gw01.meter07.W"), 0);
}

TEST_F(StoreTest, UnreadableFilesAndStoreGiveACode)
{
    // Root can open a file with mode 0, so the expectations below would not hold for it.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root";
    }
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.W", 300, RrdKind::Continuous);
    rrdFile.samples = {{std::time_t(1767225600), 1.0}};
    const std::string path = store.Write(rrdFile);
    ::chmod(path.c_str(), 0);
    auto db = OpenDatabase();
    // Checked while the folder is still accessible, so the code comes from the file's own
    // permissions; the folder is closed afterwards for the listing.
    EXPECT_NE(db->CheckDataSource(rrdFile.measurementId), 0);
    ::chmod(store.Directory().c_str(), 0);
    std::set<std::string> names;
    EXPECT_NE(db->ListDataSources(names), 0);
}

// Eight threads share one database and compare their answers with those given before any thread
// was started.
TEST_F(StoreTest, OneDatabaseServesSeveralThreadsAtOnce)
{
    constexpr std::int64_t first = 1767225600;
    for (int m = 0; m < 4; ++m) {
        RrdSpec rrdFile = FileSpec("site1.gw01.meter07.M" + std::to_string(m), 600, RrdKind::Continuous);
        // The offset m gives each file its own averages, so an answer taken from another file
        // would not match.
        rrdFile.samples = nuvl::Testing::MakeSamples(first, first + 10 * 86400, 600, [m](std::time_t t) { return double(t % 7 + m); });
        store.Write(rrdFile);
    }
    auto db = OpenDatabase();
    // Takes a new source on each call, so the database is what the threads share. If the lookup
    // fails, source stays null, deleting it does nothing, and the empty result counts as a
    // mismatch.
    auto reference = [&db](int m) {
        ts::NumericalDataSource* source = nullptr;
        std::vector<DataPoint> points;
        if (db->GetNumericalDataSource("site1.gw01.meter07.M" + std::to_string(m), source) == 0) {
            TimeWindow window;
            window.start.Initialize(static_cast<long long>(first), "Europe/Paris");
            window.end.Initialize(static_cast<long long>(first + 9 * 86400), "Europe/Paris");
            // The window starts at 01:00 in Paris, which is midnight UTC, so it is rounded to
            // whole Paris days before the fetch.
            ts::TimeWindowHelper::AdjustTimeWindow(ts::DAY, ts::TimeWindowHelper::DEFAULT_ROUNDING_STRATEGY, window);
            source->FetchAverage(window, ts::DAY, points);
        }
        delete source;
        std::vector<double> values;
        for (const DataPoint& p : points) {
            values.push_back(p.value);
        }
        return values;
    };
    std::vector<std::vector<double>> expected;
    for (int m = 0; m < 4; ++m) {
        expected.push_back(reference(m));
        // An empty reference would match the empty result of a failed call and hide the failure.
        ASSERT_FALSE(expected.back().empty());
    }
    // One counter for each thread: a thread writes to its own element alone, so no lock is needed.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            for (int round = 0; round < 20; ++round) {
                // Threads begin on different files and move on each round. With eight threads and
                // four files, two share each starting file, so both equal and different files are
                // read at the same time.
                const int m = (k + round) % 4;
                std::set<std::string> names;
                // Vectors with a NaN never compare equal. The window ends a day before the samples
                // do, which keeps wholly unknown days out of the answers.
                if (reference(m) != expected[static_cast<std::size_t>(m)] || db->ListDataSources(names) != 0 ||
                    names.size() != 4) {
                    ++mismatches[static_cast<std::size_t>(k)];
                }
            }
        });
    }
    // Joining comes before the counters are read and before the database and the expected values,
    // which the threads use by reference, go out of scope.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}
