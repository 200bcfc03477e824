// What the two data queries answer at the edges of the store: the first stored row of a file,
// days that no hourly row meets, a window reaching far ahead, and a file kept with the wrong
// consolidation. Real files, the real builders, executor and store; every expected value is
// computed from the samples written.
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "services/continuous/parameters.h"
#include "services/continuous/parameters_builder.h"
#include "services/continuous/parameters_parser.h"
#include "services/continuous/service.h"
#include "services/integrated/parameters.h"
#include "services/integrated/parameters_builder.h"
#include "services/integrated/parameters_parser.h"
#include "services/integrated/service.h"
#include "services/query/service.h"
#include "support/expected_series.h"
#include "support/log_capture.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"
#include "timeseries/rrd_database.h"

namespace {

using nlohmann::json;
using nuvl::Testing::ExpectedBucket;
using nuvl::Testing::FileSpec;
using nuvl::Testing::RrdKind;
using nuvl::Testing::RrdSpec;
using nuvl::Testing::Zone;
namespace ts = nuvl::TimeSeriesDatabase;
namespace Code = nuv::kelm::Code;
namespace Continuous = nuvl::VerdanExtensionHistorization::VerdanService::ContinuousDataQuery;
namespace Integrated = nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery;
namespace Query = nuvl::VerdanExtensionHistorization::VerdanService::Query;

constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 24 * HOUR;
// 2025-06-10T00:00:00Z; every window of these tests starts in the past.
constexpr std::int64_t JUNE_10 = 1749513600;

class EdgeQueries : public ::testing::Test, protected nuvl::Testing::StoreDatabase {
protected:
    // Each query built and executed as its service does; the built parameters stay for a look.
    nuv::kelm::StatusCode RunContinuous(const std::string& start, const std::string& end, const std::string& zone,
                                        const std::set<std::string>& ids, std::vector<json>& answers)
    {
        Continuous::ParametersParser parser;
        Continuous::ParametersBuilder builder(database);
        Query::Service queryService(database);
        Continuous::Service service(&parser, &builder, &queryService);
        continuous = Continuous::Parameters();
        EXPECT_EQ(builder.Build(start, end, zone, ids, continuous), 0);
        return service.ExecuteQueries(continuous, answers);
    }
    nuv::kelm::StatusCode RunIntegrated(const std::string& start, const std::string& end, const std::string& zone,
                                        const std::string& interval, const std::set<std::string>& ids,
                                        std::vector<json>& answers)
    {
        Integrated::ParametersParser parser;
        Integrated::ParametersBuilder builder(database);
        Query::Service queryService(database);
        Integrated::Service service(&parser, &builder, &queryService);
        Integrated::Parameters parameters;
        EXPECT_EQ(builder.Build(start, end, zone, interval, ids, parameters), 0);
        return service.ExecuteQueries(parameters, answers);
    }
    nuv::kelm::StatusCode Run(RrdKind kind, const std::string& start, const std::string& end, const std::string& zone,
                              const std::string& interval, const std::set<std::string>& ids, std::vector<json>& answers)
    {
        return kind == RrdKind::Continuous ? RunContinuous(start, end, zone, ids, answers)
                                           : RunIntegrated(start, end, zone, interval, ids, answers);
    }

    bool LoggedError(const std::string& text) const { return log.Contains(3, text); }

    Continuous::Parameters continuous;
    nuvl::Testing::LogCapture log;
};

std::string Stamp(std::int64_t t, const cctz::time_zone& zone)
{
    return cctz::format("%Y-%m-%dT%H:%M:%S%Ez", cctz::time_point<cctz::seconds>(cctz::seconds(t)), zone);
}

// A request date: local time in the request's zone.
std::string Text(const cctz::civil_day& day)
{
    std::ostringstream text;
    text << cctz::civil_second(day);
    return text.str();
}

// Each bucket's start from first on, then end: the buckets of a window that ends on a boundary.
std::vector<std::int64_t> Bounds(std::int64_t first, std::int64_t end, ts::QueryInterval interval,
                                 const cctz::time_zone& zone)
{
    std::vector<std::int64_t> bounds{first};
    while (bounds.back() < end) {
        const std::int64_t t = bounds.back();
        if (interval == ts::DAY) {
            const cctz::civil_day day(cctz::convert(cctz::time_point<cctz::seconds>(cctz::seconds(t)), zone));
            bounds.push_back(cctz::convert(cctz::civil_second(day + 1), zone).time_since_epoch().count());
        } else {
            bounds.push_back(interval == ts::FULL_PERIOD ? end : t + (interval == ts::HOUR ? HOUR : 300));
        }
    }
    return bounds;
}

// The answer holds one point per bucket, at the bucket's start in the zone, with what the file's
// rows of rowStep seconds give for it; an unknown value is answered "NaN" of bad quality.
void ExpectAnswer(const json& answer, const RrdSpec& rrdFile, const std::vector<std::int64_t>& bounds,
                  const std::string& zone, std::int64_t rowStep)
{
    EXPECT_EQ(answer["measurement_id"], rrdFile.measurementId);
    const json& points = answer["datapoints"];
    ASSERT_EQ(points.size(), bounds.size() - 1) << "first point: " << (points.empty() ? "none" : points[0].dump());
    const cctz::time_zone z = Zone(zone);
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(points[i]["timestamp"], Stamp(bounds[i], z));
        const double expected = ExpectedBucket(rrdFile, rowStep, bounds[i], bounds[i + 1]);
        if (std::isnan(expected)) {
            EXPECT_EQ(points[i]["value"], "NaN");
            EXPECT_EQ(points[i]["quality"], "Bad");
        } else {
            ASSERT_TRUE(points[i]["value"].is_number()) << points[i].dump();
            EXPECT_NEAR(points[i]["value"].get<double>(), expected, 1e-9 * (1 + std::fabs(expected)));
            EXPECT_FALSE(points[i].contains("quality")) << points[i].dump();
        }
    }
}

TEST_F(EdgeQueries, TheFirstRowOfAnAveragedFileIsAnsweredAtEveryInterval)
{
    // A 5-minute file whose first row holds 1000, then zeros for two days; the windows make the
    // continuous query pick the interval, and the first row starts one of its buckets.
    struct Case {
        std::string name;
        std::string zone;
        std::int64_t firstRowEnd;
        std::string from;
        std::string to;
        ts::QueryInterval interval;
        std::int64_t firstBucket;
        std::int64_t end;
    };
    const std::int64_t kolkata = 5 * HOUR + 1800;  // ahead of UTC
    const std::vector<Case> cases = {
        {"5 minutes, UTC", "UTC", JUNE_10 + 10 * HOUR, "2025-06-10T08:00:00", "2025-06-10T12:00:00",
         ts::FIVE_MINUTES, JUNE_10 + 10 * HOUR - 300, JUNE_10 + 12 * HOUR},
        {"5 minutes, Kolkata", "Asia/Kolkata", JUNE_10 + 10 * HOUR, "2025-06-10T13:00:00", "2025-06-10T18:00:00",
         ts::FIVE_MINUTES, JUNE_10 + 10 * HOUR - 300, JUNE_10 + 18 * HOUR - kolkata},
        // Sixty days: half hours would exceed the query's points, hours do not.
        {"hours, UTC", "UTC", JUNE_10 + 9 * HOUR + 300, "2025-06-10T00:00:00", "2025-08-09T00:00:00", ts::HOUR,
         JUNE_10 + 9 * HOUR, JUNE_10 + 60 * DAY},
        {"hours, Kolkata", "Asia/Kolkata", JUNE_10 + 9 * HOUR + 1800 + 300, "2025-06-10T00:00:00",
         "2025-08-09T00:00:00", ts::HOUR, JUNE_10 + 9 * HOUR + 1800, JUNE_10 + 60 * DAY - kolkata},
        {"days, UTC", "UTC", JUNE_10 + 300, "2025-06-01T00:00:00", "2025-10-01T00:00:00", ts::DAY, JUNE_10,
         JUNE_10 + 113 * DAY},
        {"days, Kolkata", "Asia/Kolkata", JUNE_10 - kolkata + 300, "2025-06-01T00:00:00", "2025-10-01T00:00:00",
         ts::DAY, JUNE_10 - kolkata, JUNE_10 + 113 * DAY - kolkata},
    };
    // The same rows with a last-value archive listed first, which must not move the first sample.
    for (const std::vector<std::string>& archives :
         {std::vector<std::string>{}, std::vector<std::string>{"RRA:LAST:0.5:1:700", "RRA:AVERAGE:0.5:1:700"}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (archives.empty() ? "" : ", last values first"));
            RrdSpec rrdFile = FileSpec("s.g.m.W", 300, RrdKind::Continuous);
            rrdFile.archives = archives;
            rrdFile.samples = nuvl::Testing::MakeSamples(c.firstRowEnd, c.firstRowEnd + 2 * DAY, 300,
                                                         [&c](std::time_t t) { return t == c.firstRowEnd ? 1000.0 : 0.0; });
            store.Write(rrdFile);
            std::vector<json> answers;
            EXPECT_EQ(RunContinuous(c.from, c.to, c.zone, {rrdFile.measurementId}, answers), 0);
            ASSERT_EQ(continuous.measurements.size(), 1u);
            EXPECT_EQ(continuous.measurements[0].interval, c.interval);
            ASSERT_EQ(answers.size(), 1u);
            const auto bounds = Bounds(c.firstBucket, c.end, c.interval, Zone(c.zone));
            ExpectAnswer(answers[0], rrdFile, bounds, c.zone, 300);
        }
    }
}

TEST_F(EdgeQueries, ARunningTotalIsAnsweredFromItsLastValuesWhateverElseTheFileKeeps)
{
    // +1 every five minutes for 20 days; averages, minima, five-minute and hourly last values in
    // several orders. Days answer from the first whole day after the first known total.
    const std::int64_t first = JUNE_10;
    double total = 0;
    const auto samples = nuvl::Testing::MakeSamples(first + 300, first + 20 * DAY + 300, 300,
                                                    [&total](std::time_t) { return total += 1; });
    const std::vector<std::vector<std::string>> layouts = {
        {"RRA:AVERAGE:0.5:1:288", "RRA:LAST:0.5:1:2016", "RRA:LAST:0.5:12:1000"},
        {"RRA:LAST:0.5:1:2016", "RRA:LAST:0.5:12:1000"},
        {"RRA:MIN:0.5:1:8000", "RRA:LAST:0.5:1:2016", "RRA:LAST:0.5:12:1000"},
        {"RRA:LAST:0.5:1:2016", "RRA:LAST:0.5:12:1000", "RRA:MIN:0.5:1:8000"},
        {"RRA:AVERAGE:0.5:12:1000", "RRA:LAST:0.5:12:1000", "RRA:AVERAGE:0.5:1:8000"},
    };
    struct Case {
        std::string interval;
        ts::QueryInterval bucket;
        std::int64_t firstBucket;
    };
    int n = 0;
    for (const auto& layout : layouts) {
        RrdSpec rrdFile = FileSpec("s.g.m" + std::to_string(n++) + ".WHr", 300, RrdKind::Integrated);
        rrdFile.archives = layout;
        rrdFile.samples = samples;
        store.Write(rrdFile);
        // The first known total ends the first hour row: the full period starts there.
        for (const Case& c : {Case{"Day", ts::DAY, first + DAY}, Case{"FullPeriod", ts::FULL_PERIOD, first + HOUR}}) {
            SCOPED_TRACE(layout.front() + ", " + c.interval);
            std::vector<json> answers;
            EXPECT_EQ(RunIntegrated("2025-06-10T00:00:00", "2025-06-30T00:00:00", "UTC", c.interval,
                                    {rrdFile.measurementId}, answers),
                      0);
            ASSERT_EQ(answers.size(), 1u);
            ExpectAnswer(answers[0], rrdFile, Bounds(c.firstBucket, first + 20 * DAY, c.bucket, Zone("UTC")), "UTC",
                         HOUR);
        }
    }
}

TEST_F(EdgeQueries, TheFirstDeltaOfARunningTotalStartsFromTheFirstKnownTotal)
{
    // Hourly totals from 10:00 UTC on: the first known total ends the row (09:00, 10:00].
    RrdSpec rrdFile = FileSpec("s.g.m.WHr", 3600, RrdKind::Integrated);
    double total = 1000;
    rrdFile.samples = nuvl::Testing::MakeSamples(JUNE_10 + 10 * HOUR, JUNE_10 + 3 * DAY, 3600, [&total](std::time_t t) {
        total += double((t / 3600) % 5 + 1);
        return total;
    });
    store.Write(rrdFile);
    struct Case {
        std::string zone;
        std::string interval;
        std::string to;
        ts::QueryInterval bucket;
        std::int64_t end;
        nuv::kelm::StatusCode code;
    };
    for (const Case& c :
         {Case{"UTC", "Hour", "2025-06-11T00:00:00", ts::HOUR, JUNE_10 + DAY, 0},
          // Two Kolkata days as one bucket, from 15:30 local: no hourly row ends on its end.
          Case{"Asia/Kolkata", "FullPeriod", "2025-06-12T00:00:00", ts::FULL_PERIOD,
               JUNE_10 + 2 * DAY - 5 * HOUR - 1800, Code::INCOMPATIBLE_SAMPLING_PERIOD}}) {
        SCOPED_TRACE(c.zone + " " + c.interval);
        std::vector<json> answers;
        EXPECT_EQ(RunIntegrated("2025-06-10T00:00:00", c.to, c.zone, c.interval, {rrdFile.measurementId}, answers),
                  c.code);
        ASSERT_EQ(answers.size(), 1u);
        ExpectAnswer(answers[0], rrdFile, Bounds(JUNE_10 + 10 * HOUR, c.end, c.bucket, Zone(c.zone)), c.zone, HOUR);
    }
}

TEST_F(EdgeQueries, HourlyRowsInHalfHourZonesAnswerOnePointPerDay)
{
    // Hourly rows through 2025; days start at :30 UTC in both zones, so no row ends on a boundary.
    const std::int64_t first = 1735689600;  // 2025-01-01T00:00:00Z
    RrdSpec averaged = FileSpec("s.g.m.W", 3600, RrdKind::Continuous);
    averaged.samples = nuvl::Testing::MakeSamples(first, first + 365 * DAY, 3600, [](std::time_t t) {
        return double((t / 3600) % 97) + 0.5;
    });
    RrdSpec totals = FileSpec("s.g.m.WHr", 3600, RrdKind::Integrated);
    double total = 0;
    totals.samples = nuvl::Testing::MakeSamples(first, first + 365 * DAY, 3600, [&total](std::time_t t) {
        total += double((t / 3600) % 7 + 1);
        return total;
    });
    store.Write(averaged);
    store.Write(totals);
    struct Case {
        std::string zone;
        const RrdSpec* rrdFile;
        int days;
    };
    // A continuous query falls back to days past 2500 hours; the integrated one asks for days.
    for (const Case& c : {Case{"Asia/Kolkata", &averaged, 200}, Case{"Asia/Kolkata", &totals, 100},
                          Case{"Australia/Adelaide", &averaged, 200}, Case{"Australia/Adelaide", &totals, 100}}) {
        SCOPED_TRACE(c.zone + " " + c.rrdFile->measurementId);
        const cctz::civil_day from(2025, 2, 1);
        std::vector<json> answers;
        EXPECT_EQ(Run(c.rrdFile->kind, Text(from), Text(from + c.days), c.zone, "Day", {c.rrdFile->measurementId},
                      answers),
                  Code::INCOMPATIBLE_SAMPLING_PERIOD);
        ASSERT_EQ(answers.size(), 1u);
        const auto bounds = nuvl::Testing::CivilStarts(Zone(c.zone), from, c.days + 1, false);
        ExpectAnswer(answers[0], *c.rrdFile, bounds, c.zone, HOUR);
        if (c.rrdFile->kind == RrdKind::Continuous) {
            EXPECT_EQ(continuous.measurements[0].interval, ts::DAY);
        }
    }
}

TEST_F(EdgeQueries, AWholePeriodReachingFarAheadIsOnePoint)
{
    // Totals of March 2025, hourly, and at 5 minutes behind two hours of rows, ten days of hours
    // and 400 days: from 2000 on, only the daily archive reaches the first known total, the end
    // of the row (March 1, March 2].
    const std::int64_t march = 1740787200;  // 2025-03-01T00:00:00Z
    RrdSpec hourly = FileSpec("s.g.hourly.WHr", 3600, RrdKind::Integrated);
    RrdSpec archived = FileSpec("s.g.archived.WHr", 300, RrdKind::Integrated);
    archived.baseRows = 24;
    archived.coarser = {{12, 240}, {288, 400}};
    for (RrdSpec* rrdFile : {&hourly, &archived}) {
        double total = 0;
        rrdFile->samples = nuvl::Testing::MakeSamples(march, march + 31 * DAY, rrdFile->step, [&total](std::time_t) {
            return total += 1;
        });
        store.Write(*rrdFile);
    }
    struct Case {
        std::string zone;
        const RrdSpec* rrdFile;
        std::string from;
        std::string to;
        std::int64_t stamp;
        std::int64_t end;
        nuv::kelm::StatusCode code;
    };
    const std::int64_t kolkata = 5 * HOUR + 1800;
    // 2100-01-01T00:00:00Z and 2200-01-01T00:00:00Z
    const std::int64_t in2100 = 4102444800;
    const std::int64_t in2200 = 7258118400;
    for (const Case& c : {Case{"Asia/Kolkata", &hourly, "2025-01-01T00:00:00", "2200-01-01T00:00:00", march,
                               in2200 - kolkata, Code::INCOMPATIBLE_SAMPLING_PERIOD},
                          // Daily rows fall on both ends: exact.
                          Case{"UTC", &archived, "2000-01-01T00:00:00", "2100-01-01T00:00:00", march + DAY,
                               in2100, 0}}) {
        SCOPED_TRACE(c.zone + " " + c.rrdFile->measurementId);
        std::vector<json> answers;
        EXPECT_EQ(RunIntegrated(c.from, c.to, c.zone, "FullPeriod", {c.rrdFile->measurementId}, answers), c.code);
        ASSERT_EQ(answers.size(), 1u);
        // The total at the end is not known yet.
        ExpectAnswer(answers[0], *c.rrdFile, {c.stamp, c.end}, c.zone, c.rrdFile == &hourly ? HOUR : DAY);
    }
}

TEST_F(EdgeQueries, AFileWithoutTheNeededConsolidationTakesTheFailurePath)
{
    struct Case {
        RrdKind measurement;
        std::string good;
        std::string swapped;  // written with the other kind's archives
        std::string minima;   // written with archives of minima alone
    };
    for (const Case& c : {Case{RrdKind::Continuous, "s.g.m1.W", "s.g.m2.W", "s.g.m3.W"},
                          Case{RrdKind::Integrated, "s.g.m1.WHr", "s.g.m2.WHr", "s.g.m3.WHr"}}) {
        SCOPED_TRACE(c.swapped);
        const RrdKind other = c.measurement == RrdKind::Continuous ? RrdKind::Integrated : RrdKind::Continuous;
        for (const auto& [id, kind] :
             {std::pair{c.good, c.measurement}, std::pair{c.swapped, other}, std::pair{c.minima, c.measurement}}) {
            RrdSpec rrdFile = FileSpec(id, 3600, kind);
            if (id == c.minima) {
                rrdFile.archives = {"RRA:MIN:0.5:1:200"};
            }
            double total = 0;
            rrdFile.samples = nuvl::Testing::MakeSamples(JUNE_10 - DAY, JUNE_10 + 3 * DAY, 3600, [&total](std::time_t) {
                return total += 1;
            });
            store.Write(rrdFile);
        }
        log.Clear();
        std::vector<json> answers;
        EXPECT_EQ(Run(c.measurement, "2025-06-10T00:00:00", "2025-06-12T00:00:00", "UTC", "Day",
                      {c.good, c.swapped, c.minima}, answers),
                  Code::QUERY_EXECUTION_FAILED);
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers[0]["measurement_id"], c.good);
        // Two days: hours for the continuous query, the days asked for by the integrated one.
        EXPECT_EQ(answers[0]["datapoints"].size(), c.measurement == RrdKind::Continuous ? 48u : 2u);
        for (std::size_t i : {1u, 2u}) {
            const std::string& id = i == 1 ? c.swapped : c.minima;
            EXPECT_EQ(answers[i], json({{"datapoints", json::array()}, {"measurement_id", id}}));
            EXPECT_TRUE(LoggedError("Unable to fetch data, measurement id [" + id + "]"));
            EXPECT_TRUE(LoggedError("Query execution failed for measurement id [" + id + "]"));
        }
        EXPECT_FALSE(LoggedError("[" + c.good + "]"));
    }
}

}  // namespace
