// The executor: one answer entry per measurement, its data points and its codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "measurement/characteristics.h"
#include "services/query/service.h"
#include "services/query/time_window_text.h"
#include "support/fake_database.h"
#include "support/log_capture.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"
#include "support/time_window.h"
#include "timeseries/rrd_database.h"

namespace {

using nlohmann::json;
using nuvl::Testing::LogCapture;
using nuvl::TimeSeriesDatabase::DataPoint;
using nuvl::TimeSeriesDatabase::TimeWindow;
using nuvl::VerdanExtensionHistorization::Measurement::Characteristics;
using nuvl::VerdanExtensionHistorization::Measurement::Entity;
using nuvl::VerdanExtensionHistorization::VerdanService::TimeWindowToString;
namespace Query = nuvl::VerdanExtensionHistorization::VerdanService::Query;

const std::string TAG = "Query::Service";
const std::string ID = "site1.gw01.meter07.562";
// Midnight UTC is a multiple of 300, 1800 and 3600 seconds, so windows that start here begin on a
// boundary of the intervals used below.
const long long JAN_10_2024 = 1704844800;  // 2024-01-10T00:00:00Z

std::string Line(const std::string& rest) { return LogCapture::Head(TAG) + rest; }
std::string Trace(const std::string& rest) { return LogCapture::TraceHead(TAG) + rest; }

// The zone changes only how the instant is written, not the instant itself. EXPECT is used because
// a gtest ASSERT cannot stand in a function that returns a value.
DataPoint Point(long long seconds, const std::string& zone, double value, bool good)
{
    DataPoint point;
    EXPECT_EQ(point.timestamp.Initialize(seconds, zone), 0);
    point.value = value;
    point.good = good;
    return point;
}

using nuvl::Testing::Window;

// Each constant is a two-element array, name then value: the shape that nlohmann turns into an
// object member when it stands in an initializer list.
TEST(QueryService, PairsAreBuiltAtStartUp)
{
    EXPECT_EQ(Query::BAD_QUALITY_PAIR, json::array({"quality", "Bad"}));
    EXPECT_EQ(Query::NAN_VALUE_PAIR, json::array({"value", "NaN"}));
}

TEST(QueryService, DataPointsByQualityAndValue)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The list crosses good and bad quality with finite, NaN and infinite values. The last two
    // points are the same instant in two zones, so only their timestamps may differ.
    const std::vector<DataPoint> points = {
        Point(JAN_10_2024, "UTC", 1.5, true),
        Point(JAN_10_2024 + 300, "UTC", nan, true),
        Point(JAN_10_2024 + 600, "UTC", -2.25, false),
        Point(JAN_10_2024 + 900, "UTC", nan, false),
        Point(JAN_10_2024 + 1200, "UTC", inf, false),
        Point(JAN_10_2024 + 1500, "UTC", -inf, false),
        Point(JAN_10_2024 + 1800, "Asia/Kolkata", 3.0, true),
        Point(JAN_10_2024 + 1800, "America/New_York", 3.0, true),
    };
    // The entry starts with an old list and an id: the list must be replaced, not extended, and
    // the id must survive.
    json entry = {{"datapoints", {"stale"}}, {"measurement_id", ID}};
    Query::Service::FillDatapoints(points, entry);
    const json& datapoints = entry["datapoints"];
    // The indexing below goes through a const reference, where nlohmann leaves an index past the
    // end undefined; hence ASSERT.
    ASSERT_EQ(datapoints.size(), points.size());
    EXPECT_EQ(datapoints[0].dump(), R"({"timestamp":"2024-01-10T00:00:00+00:00","value":1.5})");
    // A good NaN stays a number (written as null by the serialiser), without quality.
    EXPECT_EQ(datapoints[1].size(), 2u);
    // The value is read directly because dump() writes NaN as null, which would hide whether a
    // number or a real null is stored.
    EXPECT_TRUE(datapoints[1]["value"].is_number_float());
    EXPECT_TRUE(std::isnan(datapoints[1]["value"].get<double>()));
    // Bad quality adds a member but leaves a finite value as a number. The members come out in
    // alphabetical order.
    EXPECT_EQ(datapoints[2].dump(), R"({"quality":"Bad","timestamp":"2024-01-10T00:10:00+00:00","value":-2.25})");
    // Only bad quality together with NaN turns the value into the text "NaN".
    EXPECT_EQ(datapoints[3].dump(), R"({"quality":"Bad","timestamp":"2024-01-10T00:15:00+00:00","value":"NaN"})");
    EXPECT_EQ(datapoints[4]["quality"], "Bad");
    // Infinity stays a number even with bad quality. It is compared as a double because dump()
    // would write null for it too.
    EXPECT_EQ(datapoints[4]["value"].get<double>(), inf);
    EXPECT_EQ(datapoints[5]["quality"], "Bad");
    EXPECT_EQ(datapoints[5]["value"].get<double>(), -inf);
    // Both points lie at 00:30 UTC. Adding 5:30 gives 06:00 on the same day; taking away 5 hours
    // gives 19:30 on the day before.
    EXPECT_EQ(datapoints[6]["timestamp"], "2024-01-10T06:00:00+05:30");
    EXPECT_EQ(datapoints[7]["timestamp"], "2024-01-09T19:30:00-05:00");
    EXPECT_EQ(entry["measurement_id"], ID);
}

// What one call left behind. The entry under test is results[1], because Process puts another one
// in front of it.
struct QueryRun {
    nuv::kelm::StatusCode code;
    std::vector<json> results;
    std::vector<LogCapture::Line> lines;
};

QueryRun Process(nuvl::TimeSeriesDatabase::Rrd::Database& database, const Entity& entity, const TimeWindow& window,
            nuvl::TimeSeriesDatabase::QueryInterval interval = nuvl::TimeSeriesDatabase::FIVE_MINUTES)
{
    LogCapture capture;
    QueryRun run;
    // An entry from an earlier measurement shows that ProcessQuery appends to the list and does
    // not clear it.
    run.results.push_back(json{{"measurement_id", "earlier"}});
    Query::Service service(database);
    run.code = service.ProcessQuery(entity, window, interval, run.results);
    // The lines are copied out here because the capture ends with this function.
    run.lines = capture.Lines();
    return run;
}

TEST(QueryService, MeasurementNotToQueryGetsAnEmptyEntryWithoutAskingTheStore)
{
    struct Case {
        int kind;
        bool queryable;
    };
    // Either condition is enough to skip the query: kinds 1 and 2 without the flag, or the flag
    // with a kind other than these. A skipped measurement counts as success, code 0.
    for (const Case c : {Case{1, false}, Case{2, false}, Case{0, true}, Case{3, true}}) {
        nuvl::Testing::FakeDatabase database;
        // Indexing creates a source for the id, so the empty answer cannot come from a source that
        // is missing.
        database.sources[ID];
        const QueryRun run = Process(database, Entity(ID, Characteristics(c.kind, true), c.queryable),
                                Window(JAN_10_2024, JAN_10_2024 + 3600));
        EXPECT_EQ(run.code, 0);
        ASSERT_EQ(run.results.size(), 2u);
        EXPECT_EQ(run.results[1].dump(), R"({"datapoints":[],"measurement_id":")" + ID + "\"}");
        EXPECT_EQ(run.lines, (std::vector<LogCapture::Line>{
                                 {6, Line("ExecuteQuery: Measurement id [" + ID + "] NOT queryable")}}));
        EXPECT_EQ(database.calls->getNumericalDataSource, 0);
    }
}

// Follows each code from the look-up or the fetch to the returned code, the data points kept and
// the exact lines. Code 79 passes through with its data; the other failures become 9 with an empty
// list.
TEST(QueryService, FetchCodesAndEntries)
{
    struct Case {
        const char* name;
        bool continuous;
        nuv::kelm::StatusCode lookUp;
        nuv::kelm::StatusCode fetch;
        nuv::kelm::StatusCode result;
        size_t points;
    };
    const Case cases[] = {
        {"averages", true, 0, 0, 0, 2},
        {"deltas", false, 0, 0, 0, 2},
        {"incompatible sampling period keeps the data", true, 0, 79, 79, 2},
        {"fetch failure drops what was fetched", false, 0, nuv::kelm::Code::FETCH_FAILED, 9, 0},
        {"look-up failure", true, nuv::kelm::Code::CORRUPT_FILE, 0, 9, 0},
    };
    const TimeWindow window = Window(JAN_10_2024, JAN_10_2024 + 3600, "Europe/Paris");
    for (const auto& c : cases) {
        nuvl::Testing::FakeDatabase database;
        database.sources[ID].fetchCode = c.fetch;
        // Two points are set up in every case, so a count of 0 in the table means that the service
        // did not keep them.
        database.sources[ID].points = {Point(JAN_10_2024, "UTC", 1.0, true), Point(JAN_10_2024 + 300, "UTC", 2.0, true)};
        database.lookUpFailure = c.lookUp;
        database.handOverOnFailure = true;
        // The kind stays 2 throughout; the continuous flag alone decides between Average and
        // Delta.
        const QueryRun run = Process(database, Entity(ID, Characteristics(2, c.continuous), true), window);
        EXPECT_EQ(run.code, c.result) << c.name;
        ASSERT_EQ(run.results.size(), 2u) << c.name;
        EXPECT_EQ(run.results[0], (json{{"measurement_id", "earlier"}})) << c.name;
        EXPECT_EQ(run.results[1]["measurement_id"], ID) << c.name;
        EXPECT_EQ(run.results[1]["datapoints"].size(), c.points) << c.name;
        EXPECT_EQ(run.results[1].size(), 2u) << c.name;
        // The data source must be released on every path, the failed ones included.
        EXPECT_EQ(database.calls->sourcesAlive, 0) << c.name;

        // The expected log is built in the order of the steps. A good fetch gives levels 6 and 7;
        // a failed fetch gives 6, 7, 3, 3, one error from ExecuteQuery and one from ProcessQuery;
        // a failed look-up gives 6, 3, 3.
        std::vector<LogCapture::Line> expected = {
            {6, Line("ExecuteQuery: Execute query for measurement id [" + ID + "]")}};
        if (c.lookUp != 0) {
            expected.push_back(
                {3, Line("ExecuteQuery: Unable to get numerical data source for measurement id [" + ID + "]")});
        } else {
            expected.push_back({7, Trace(std::string("ExecuteQuery: Fetch with ") +
                                         (c.continuous ? "Average" : "Delta") + " for id [" + ID + "]")});
            EXPECT_EQ(database.calls->fetchAverage, c.continuous ? 1 : 0) << c.name;
            EXPECT_EQ(database.calls->fetchDelta, c.continuous ? 0 : 1) << c.name;
            EXPECT_EQ(database.calls->lastInterval, nuvl::TimeSeriesDatabase::FIVE_MINUTES) << c.name;
            // Code 79 is not treated as a failed fetch, so no error line is expected for it.
            if (c.fetch != 0 && c.fetch != 79) {
                expected.push_back({3, Line("ExecuteQuery: Unable to fetch data, measurement id [" + ID +
                                            "] for time window [" + TimeWindowToString(window) + "]")});
            }
        }
        if (c.result == 9) {
            expected.push_back({3, Line("ProcessQuery: Query execution failed for measurement id [" + ID + "]")});
        }
        EXPECT_EQ(run.lines, expected) << c.name;
    }
}

// Without points the entry still has its "datapoints" member, as an empty array and not null or
// absent.
TEST(QueryService, EmptyFetchGivesAnEmptyList)
{
    nuvl::Testing::FakeDatabase database;
    database.sources[ID];
    const QueryRun run = Process(database, Entity(ID, Characteristics(1, true), true), Window(JAN_10_2024, JAN_10_2024 + 3600));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.results[1].dump(), R"({"datapoints":[],"measurement_id":")" + ID + "\"}");
}

// ProcessQuery goes through the virtual table and appends whatever the query left in the entry.
class ScriptedService : public Query::Service {
public:
    ScriptedService(nuvl::TimeSeriesDatabase::Rrd::Database& database, nuv::kelm::StatusCode code)
        : Query::Service(database), code(code)
    {
    }
    // Leaves one item in the entry and writes no line, so whatever the test finds beyond that
    // comes from ProcessQuery.
    nuv::kelm::StatusCode ExecuteQuery(const Entity&, const TimeWindow&, nuvl::TimeSeriesDatabase::QueryInterval,
                                       json& result) override
    {
        result["datapoints"].push_back("left");
        return code;
    }

private:
    nuv::kelm::StatusCode code;
};

TEST(QueryService, ProcessQueryMapsTheCodeOfAnOverriddenQuery)
{
    struct Case {
        nuv::kelm::StatusCode executed;
        nuv::kelm::StatusCode returned;
    };
    // Only 0 and 79 come back unchanged. Any other code tried, a negative one included, is
    // returned as 9.
    for (const Case c : {Case{0, 0}, Case{79, 79}, Case{1, 9}, Case{44, 9}, Case{-1, 9}}) {
        nuvl::Testing::FakeDatabase database;
        ScriptedService service(database, c.executed);
        std::vector<json> results;
        LogCapture capture;
        EXPECT_EQ(service.ProcessQuery(Entity(ID, Characteristics(1, true), true),
                                       Window(JAN_10_2024, JAN_10_2024 + 3600), nuvl::TimeSeriesDatabase::HOUR,
                                       results),
                  c.returned)
            << c.executed;
        ASSERT_EQ(results.size(), 1u);
        // The item left by the query survives a failure too. ProcessQuery does not empty the list,
        // so dropping the points of a failed fetch is the work of ExecuteQuery.
        EXPECT_EQ(results[0].dump(), R"({"datapoints":["left"],"measurement_id":")" + ID + "\"}") << c.executed;
        // The one line is ProcessQuery's own error, written exactly when the result is 9.
        EXPECT_EQ(capture.Lines().size(), c.returned == 9 ? 1u : 0u) << c.executed;
    }
}

// The store and its database come in through the protected base; TEST_F bodies reach them because
// they are classes derived from this fixture.
class QueryServiceStore : public ::testing::Test, protected nuvl::Testing::StoreDatabase {
protected:
};

TEST_F(QueryServiceStore, AveragesFromARealFile)
{
    nuvl::Testing::RrdSpec rrdFile;
    rrdFile.measurementId = ID;
    rrdFile.step = 300;
    // 10.0 for the first half hour, 20.0 for the second.
    rrdFile.samples = nuvl::Testing::MakeSamples(JAN_10_2024 + 300, JAN_10_2024 + 3900, 300, [](std::time_t t) {
        return t <= JAN_10_2024 + 1800 ? 10.0 : 20.0;
    });
    store.Write(rrdFile);

    // One hour at thirty minutes gives two averages, each stamped with the start of its half hour:
    // 00:00 and 00:30 UTC, written as 05:30 and 06:00 at +05:30.
    const QueryRun run = Process(database, Entity(ID, Characteristics(1, true), true),
                            Window(JAN_10_2024, JAN_10_2024 + 3600, "Asia/Kolkata"), nuvl::TimeSeriesDatabase::THIRTY_MINUTES);
    EXPECT_EQ(run.code, 0);
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_EQ(run.results[1].dump(),
              R"({"datapoints":[{"timestamp":"2024-01-10T05:30:00+05:30","value":10.0},)"
              R"({"timestamp":"2024-01-10T06:00:00+05:30","value":20.0}],"measurement_id":")" + ID + "\"}");
}

TEST_F(QueryServiceStore, MissingFileFailsWithNine)
{
    // Nothing was written to the store, so the look-up finds no file. The measurement still gets
    // its entry, with an empty list.
    const QueryRun run = Process(database, Entity(ID, Characteristics(1, true), true), Window(JAN_10_2024, JAN_10_2024 + 3600));
    EXPECT_EQ(run.code, 9);
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_EQ(run.results[1].dump(), R"({"datapoints":[],"measurement_id":")" + ID + "\"}");
    EXPECT_EQ(run.lines.back(),
              (LogCapture::Line{3, Line("ProcessQuery: Query execution failed for measurement id [" + ID + "]")}));
}

}  // namespace
