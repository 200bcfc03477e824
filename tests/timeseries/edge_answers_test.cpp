// What the store answers at the edges of its files: the first stored row, archive rows that miss
// the buckets of a window, the bound on an answer, and a file kept with the wrong consolidation.
// Every expected value is computed from the samples written.
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/status.h"
#include "support/expected_series.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"
#include "support/time_window.h"
#include "timeseries/rrd_database.h"

namespace {

namespace ts = nuvl::TimeSeriesDatabase;
namespace Code = nuv::kelm::Code;
using nuvl::Testing::CivilStarts;
using nuvl::Testing::ExpectedBucket;
using nuvl::Testing::ExpectPoint;
using nuvl::Testing::FileSpec;
using nuvl::Testing::RrdArchive;
using nuvl::Testing::RrdKind;
using nuvl::Testing::RrdSample;
using nuvl::Testing::RrdSpec;
using nuvl::Testing::Window;
using nuvl::Testing::Zone;
using ts::DataPoint;

constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 24 * HOUR;
// 2026-01-05T00:00:00Z; every file of these tests lies in the past.
constexpr std::int64_t JAN_05 = 1767571200;

class EdgeAnswers : public ::testing::Test, protected nuvl::Testing::StoreDatabase {
protected:
    // The fetch of the file's kind: averages of a continuous file, deltas of a running total.
    nuv::kelm::StatusCode Fetch(const RrdSpec& rrdFile, const ts::TimeWindow& window, ts::QueryInterval interval,
                                std::vector<DataPoint>& points)
    {
        auto source = Source(database, rrdFile.measurementId);
        if (source == nullptr) {
            return Code::NO_SUCH_DATA_SOURCE;
        }
        return rrdFile.kind == RrdKind::Continuous ? source->FetchAverage(window, interval, points)
                                                   : source->FetchDelta(window, interval, points);
    }
};

// A value that changes every row, and a running total that grows by a different amount each row.
RrdSpec Averaged(const std::string& id, unsigned long step, std::int64_t first, std::int64_t last)
{
    RrdSpec rrdFile = FileSpec(id, step, RrdKind::Continuous);
    rrdFile.samples = nuvl::Testing::MakeSamples(first, last, step, [step](std::time_t t) {
        return double((t / static_cast<std::time_t>(step)) % 97) + 0.5;
    });
    return rrdFile;
}
RrdSpec Totals(const std::string& id, unsigned long step, std::int64_t first, std::int64_t last)
{
    RrdSpec rrdFile = FileSpec(id, step, RrdKind::Integrated);
    double total = 1000;
    rrdFile.samples = nuvl::Testing::MakeSamples(first, last, step, [step, &total](std::time_t t) {
        total += double((t / static_cast<std::time_t>(step)) % 7 + 1);
        return total;
    });
    return rrdFile;
}

// One point per bucket between the bounds, each at its bucket's start in the zone, with what the
// file's rows of rowStep seconds give for that bucket.
void ExpectBuckets(const std::vector<DataPoint>& points, const std::vector<std::int64_t>& bounds,
                   const std::string& zone, const RrdSpec& rrdFile, std::int64_t rowStep)
{
    ASSERT_EQ(points.size(), bounds.size() - 1)
        << "first point: " << (points.empty() ? 0 : points[0].timestamp.seconds) << ", "
        << (points.empty() ? nuvl::Testing::NaN : points[0].value);
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectPoint(points[i], bounds[i], ExpectedBucket(rrdFile, rowStep, bounds[i], bounds[i + 1]), zone);
    }
}

TEST_F(EdgeAnswers, FirstStoredSampleStartsAnAveragedRowAndEndsARunningTotalRow)
{
    // Each layout is written once averaged and once as running totals, with every sample known.
    struct Case {
        std::string name;
        unsigned long step;
        unsigned long baseRows;
        std::vector<RrdArchive> coarser;
        std::int64_t first;  // the first sample: it ends the first base row
        std::int64_t last;
        std::int64_t averaged;  // start of the first known row
        std::int64_t total;     // end of the first known row
    };
    const std::vector<Case> cases = {
        {"5-minute rows", 300, 0, {}, JAN_05 + 10 * HOUR, JAN_05 + 12 * HOUR, JAN_05 + 10 * HOUR - 300,
         JAN_05 + 10 * HOUR},
        {"hourly rows", 3600, 0, {}, JAN_05 + 10 * HOUR, JAN_05 + 2 * DAY, JAN_05 + 9 * HOUR, JAN_05 + 10 * HOUR},
        // Two hours of 5-minute rows: the earliest known row is the hour after the first sample
        // (the hour that ends with it holds one known step of twelve).
        {"hourly archive behind 5-minute rows", 300, 24, {{12, 240}}, JAN_05, JAN_05 + 3 * DAY, JAN_05,
         JAN_05 + HOUR},
        // Two days of hours and thirty days of days: only the daily archive reaches back.
        {"daily archive behind hourly rows", 300, 24, {{12, 48}, {288, 30}}, JAN_05, JAN_05 + 5 * DAY, JAN_05,
         JAN_05 + DAY},
    };
    for (const Case& c : cases) {
        for (const RrdKind kind : {RrdKind::Continuous, RrdKind::Integrated}) {
            const bool averaged = kind == RrdKind::Continuous;
            SCOPED_TRACE(c.name + (averaged ? ", averaged" : ", running total"));
            RrdSpec rrdFile = averaged ? Averaged("site1.gw01.first.W", c.step, c.first, c.last)
                                       : Totals("site1.gw01.first.WHr", c.step, c.first, c.last);
            rrdFile.baseRows = c.baseRows;
            rrdFile.coarser = c.coarser;
            store.Write(rrdFile);
            auto source = Source(database, rrdFile.measurementId);
            ASSERT_NE(source, nullptr);
            long long first = 0;
            ASSERT_EQ(source->GetFirstTimestamp(first), 0);
            EXPECT_EQ(first, averaged ? c.averaged : c.total);
        }
    }
}

// Buckets of a zone's calendar days or months, or one bucket of whole days.
struct BucketCase {
    std::string zone;
    ts::QueryInterval interval;
    cctz::civil_day from;
    int count;  // buckets; days of the one bucket of FULL_PERIOD
};

// count + 1 boundaries: each bucket's start, then the window's end.
std::vector<std::int64_t> Bounds(const BucketCase& c)
{
    const cctz::time_zone zone = Zone(c.zone);
    if (c.interval == ts::FULL_PERIOD) {
        const auto days = CivilStarts(zone, c.from, c.count + 1, false);
        return {days.front(), days.back()};
    }
    return CivilStarts(zone, c.from, c.count + 1, c.interval == ts::MONTH);
}

TEST_F(EdgeAnswers, HourlyRowsInHalfHourZonesAnswerOnePointPerBucket)
{
    // Days start at 18:30 UTC in Kolkata and at 13:30 or 14:30 UTC in Adelaide: no hourly row
    // ends on a boundary. The samples run from 2026-01-01 to 2026-11-20.
    const std::int64_t first = 1767225600;
    const std::int64_t last = 1795132800;
    RrdSpec averaged = Averaged("site1.gw01.meter07.W", 3600, first, last);
    RrdSpec totals = Totals("site1.gw01.meter07.WHr", 3600, first, last);
    // A gap: the Kolkata days on both sides of 2026-03-24 lose their delta, the day holding it
    // averages its other rows.
    const std::int64_t gap =
        nuvl::Testing::FloorToStep(CivilStarts(Zone("Asia/Kolkata"), cctz::civil_day(2026, 3, 24), 1, false)[0], HOUR);
    for (RrdSpec* rrdFile : {&averaged, &totals}) {
        for (RrdSample& s : rrdFile->samples) {
            if (s.time == gap) {
                s.value = nuvl::Testing::NaN;
            }
        }
        store.Write(*rrdFile);
    }
    const std::vector<BucketCase> cases = {
        {"Asia/Kolkata", ts::DAY, cctz::civil_day(2026, 3, 20), 10},
        {"Asia/Kolkata", ts::MONTH, cctz::civil_day(2026, 1, 1), 6},
        {"Asia/Kolkata", ts::FULL_PERIOD, cctz::civil_day(2026, 5, 1), 7},
        // The first days lie before the samples, the last after them.
        {"Asia/Kolkata", ts::DAY, cctz::civil_day(2025, 12, 29), 5},
        {"Asia/Kolkata", ts::DAY, cctz::civil_day(2026, 11, 17), 6},
        // Days of 25 and of 23 hours.
        {"Australia/Adelaide", ts::DAY, cctz::civil_day(2026, 4, 1), 10},
        {"Australia/Adelaide", ts::DAY, cctz::civil_day(2026, 10, 1), 8},
        // Ends in December, after the samples.
        {"Australia/Adelaide", ts::MONTH, cctz::civil_day(2026, 3, 1), 9},
        {"Australia/Adelaide", ts::FULL_PERIOD, cctz::civil_day(2026, 4, 2), 5},
    };
    for (const BucketCase& c : cases) {
        const std::vector<std::int64_t> bounds = Bounds(c);
        for (const RrdSpec* rrdFile : {&averaged, &totals}) {
            SCOPED_TRACE(testing::Message() << c.zone << " " << ts::QueryIntervalToString(c.interval) << " from "
                                            << c.from << ", " << rrdFile->measurementId);
            std::vector<DataPoint> points;
            EXPECT_EQ(Fetch(*rrdFile, Window(bounds.front(), bounds.back(), c.zone), c.interval, points),
                      Code::INCOMPATIBLE_SAMPLING_PERIOD);
            ExpectBuckets(points, bounds, c.zone, *rrdFile, HOUR);
        }
    }
}

TEST_F(EdgeAnswers, CoarserRowsThatMissTheWindowAnswerItsBucketsInUtc)
{
    // Two hours of 5-minute rows and twenty days of hours: the windows below are kept hourly
    // only, and their starts lie inside an hour.
    const std::int64_t last = JAN_05 + 10 * DAY;
    RrdSpec averaged = Averaged("site1.gw01.coarse.W", 300, JAN_05, last);
    RrdSpec totals = Totals("site1.gw01.coarse.WHr", 300, JAN_05, last);
    for (RrdSpec* rrdFile : {&averaged, &totals}) {
        rrdFile->baseRows = 24;
        rrdFile->coarser = {{12, 24 * 20}};
        store.Write(*rrdFile);
    }
    const std::int64_t start = JAN_05 + 2 * DAY + 600;  // 00:10 of the third day
    // 2200-01-01T00:00:00Z
    const std::int64_t farEnd = 7258118400;
    struct Case {
        std::string name;
        ts::QueryInterval interval;
        std::vector<std::int64_t> bounds;  // each bucket's start, then the window's end
    };
    const std::vector<Case> cases = {
        {"whole window", ts::FULL_PERIOD, {start, start + 5 * HOUR}},
        {"days", ts::DAY, {start, JAN_05 + 3 * DAY, JAN_05 + 4 * DAY, JAN_05 + 5 * DAY}},
        {"hours", ts::HOUR, {start, start - 600 + HOUR, start - 600 + 2 * HOUR, start - 600 + 3 * HOUR}},
        // Three of every four quarters hold no row end; the running total does not change inside
        // an hour row.
        {"quarters of kept hours", ts::FIFTEEN_MINUTES, {}},
        {"whole window to 2200", ts::FULL_PERIOD, {start, farEnd}},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> bounds = c.bounds;
        if (bounds.empty()) {
            for (std::int64_t t = JAN_05 + 2 * DAY + HOUR; t <= JAN_05 + 2 * DAY + 3 * HOUR; t += 900) {
                bounds.push_back(t);
            }
        }
        for (const RrdSpec* rrdFile : {&averaged, &totals}) {
            SCOPED_TRACE(c.name + ", " + rrdFile->measurementId);
            std::vector<DataPoint> points;
            EXPECT_EQ(Fetch(*rrdFile, Window(bounds.front(), bounds.back(), "UTC"), c.interval, points),
                      Code::INCOMPATIBLE_SAMPLING_PERIOD);
            ExpectBuckets(points, bounds, "UTC", *rrdFile, HOUR);
        }
    }
}

TEST_F(EdgeAnswers, TheFetchBoundHoldsWhenRowsMissTheBuckets)
{
    // Thirty days of hourly rows queried in Kolkata days from 2000 on.
    RrdSpec averaged = Averaged("site1.gw01.bound.W", 3600, JAN_05, JAN_05 + 30 * DAY);
    RrdSpec totals = Totals("site1.gw01.bound.WHr", 3600, JAN_05, JAN_05 + 30 * DAY);
    const cctz::time_zone kolkata = Zone("Asia/Kolkata");
    const auto bounds = CivilStarts(kolkata, cctz::civil_day(2000, 1, 1), ts::MAX_FETCH_POINTS + 2, false);
    for (const RrdSpec* rrdFile : {&averaged, &totals}) {
        SCOPED_TRACE(rrdFile->measurementId);
        store.Write(*rrdFile);
        std::vector<DataPoint> points;
        const std::vector<std::int64_t> limit(bounds.begin(), bounds.end() - 1);
        EXPECT_EQ(Fetch(*rrdFile, Window(limit.front(), limit.back(), "Asia/Kolkata"), ts::DAY, points),
                  Code::INCOMPATIBLE_SAMPLING_PERIOD);
        ExpectBuckets(points, limit, "Asia/Kolkata", *rrdFile, HOUR);
        points.clear();
        EXPECT_EQ(Fetch(*rrdFile, Window(bounds.front(), bounds.back(), "Asia/Kolkata"), ts::DAY, points),
                  Code::TOO_MANY_POINTS);
        EXPECT_TRUE(points.empty());
        // One bucket from 2000 to 2200: the total at its end is not known.
        points.clear();
        const std::int64_t farEnd = CivilStarts(kolkata, cctz::civil_day(2200, 1, 1), 1, false)[0];
        EXPECT_EQ(Fetch(*rrdFile, Window(bounds.front(), farEnd, "Asia/Kolkata"), ts::FULL_PERIOD, points),
                  Code::INCOMPATIBLE_SAMPLING_PERIOD);
        ExpectBuckets(points, {bounds.front(), farEnd}, "Asia/Kolkata", *rrdFile, HOUR);
    }
}

TEST_F(EdgeAnswers, AFileWithoutTheNeededConsolidationIsRefused)
{
    // Last values where averages are needed, and averages where running totals are: the file
    // kinds are swapped for the measurements' own kinds.
    RrdSpec lastOnly = Totals("site1.gw01.meter07.W", 300, JAN_05, JAN_05 + 3 * DAY);
    lastOnly.baseRows = 24;
    lastOnly.coarser = {{12, 24 * 10}};
    RrdSpec averageOnly = Averaged("site1.gw01.meter07.WHr", 3600, JAN_05, JAN_05 + 3 * DAY);
    store.Write(lastOnly);
    store.Write(averageOnly);
    auto continuous = Source(database, lastOnly.measurementId);
    auto integrated = Source(database, averageOnly.measurementId);
    ASSERT_NE(continuous, nullptr);
    ASSERT_NE(integrated, nullptr);
    struct Case {
        std::string zone;
        ts::QueryInterval interval;
    };
    for (const Case& c : {Case{"UTC", ts::HOUR}, Case{"UTC", ts::DAY}, Case{"Asia/Kolkata", ts::DAY},
                          Case{"UTC", ts::FULL_PERIOD}}) {
        SCOPED_TRACE(c.zone + " " + ts::QueryIntervalToString(c.interval));
        const auto bounds = CivilStarts(Zone(c.zone), cctz::civil_day(2026, 1, 6), 2, false);
        const ts::TimeWindow window = Window(bounds.front(), bounds.back(), c.zone);
        std::vector<DataPoint> points;
        EXPECT_EQ(continuous->FetchAverage(window, c.interval, points), Code::NO_MATCHING_ARCHIVE);
        EXPECT_TRUE(points.empty());
        EXPECT_EQ(integrated->FetchDelta(window, c.interval, points), Code::NO_MATCHING_ARCHIVE);
        EXPECT_TRUE(points.empty());
        // The same files answer the fetch that their own consolidation serves.
        points.clear();
        const nuv::kelm::StatusCode own = c.zone == "UTC" ? 0 : Code::INCOMPATIBLE_SAMPLING_PERIOD;
        EXPECT_EQ(continuous->FetchDelta(window, c.interval, points), own);
        EXPECT_EQ(points.size(), c.interval == ts::HOUR ? 24u : 1u);
        points.clear();
        EXPECT_EQ(integrated->FetchAverage(window, c.interval, points), own);
        EXPECT_EQ(points.size(), c.interval == ts::HOUR ? 24u : 1u);
    }
}

TEST_F(EdgeAnswers, AFileCopiedOverInPlaceAnswersItsOwnFirstSample)
{
    // Both files have the same layout and the same last row; the copy's rows start a day earlier.
    // A copy over an existing file keeps that file's inode.
    RrdSpec later = Averaged("site1.gw01.copied.W", 300, JAN_05 + DAY, JAN_05 + 3 * DAY);
    RrdSpec earlier = Averaged("site1.gw01.earlier.W", 300, JAN_05, JAN_05 + 3 * DAY);
    later.baseRows = earlier.baseRows = 2000;
    const std::string path = store.Write(later);
    long long first = 0;
    ASSERT_EQ(Source(database, later.measurementId)->GetFirstTimestamp(first), 0);
    EXPECT_EQ(first, JAN_05 + DAY - 300);
    std::filesystem::copy_file(store.Write(earlier), path, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(Source(database, later.measurementId)->GetFirstTimestamp(first), 0);
    EXPECT_EQ(first, JAN_05 - 300);
}

}  // namespace
