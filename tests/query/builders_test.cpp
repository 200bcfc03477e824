// The two data-query builders and services: which measurements are queried, on which window
// and interval, and which code the request gets.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/continuous/parameters.h"
#include "services/continuous/parameters_builder.h"
#include "services/continuous/parameters_parser.h"
#include "services/continuous/service.h"
#include "services/integrated/parameters.h"
#include "services/integrated/parameters_builder.h"
#include "services/integrated/parameters_parser.h"
#include "services/integrated/service.h"
#include "services/query/service.h"
#include "support/fake_database.h"
#include "support/log_capture.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"
#include "timeseries/rrd_database.h"

namespace {

using nuvl::Log::KelmLogLevel;
using nuvl::TimeSeriesDatabase::QueryInterval;
using nuvl::Testing::RrdKind;
using nuvl::Testing::RrdSpec;
namespace Continuous = nuvl::VerdanExtensionHistorization::VerdanService::ContinuousDataQuery;
namespace Integrated = nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery;
namespace Query = nuvl::VerdanExtensionHistorization::VerdanService::Query;

// 2025-06-10T00:00:00Z and friends; every window of these tests lies in the past.
constexpr std::time_t JUNE_10 = 1749513600;
constexpr std::time_t HOUR = 3600;
constexpr std::time_t DAY = 24 * HOUR;

// A real store under a temporary NUVL_ROOT, and the logger's lines of the test.
class DataQueryTest : public ::testing::Test, protected nuvl::Testing::StoreDatabase {
protected:
    // A file whose samples run every step from first for the given time.
    void Write(const std::string& id, RrdKind kind, std::time_t first, std::time_t length, unsigned long step = 300)
    {
        // Continuous files hold the constant 5. Integrated files hold a counter that grows by one
        // with each sample (1, 2, 3 and so on), which the callback keeps in total between its
        // calls.
        RrdSpec rrdFile;
        rrdFile.measurementId = id;
        rrdFile.step = step;
        rrdFile.kind = kind;
        double total = 0;
        rrdFile.samples = nuvl::Testing::MakeSamples(first, first + length, step, [&](std::time_t) {
            total += 1;
            return kind == RrdKind::Continuous ? 5.0 : total;
        });
        store.Write(rrdFile);
    }

    // The line as the logger produced it, without its thread id.
    bool Logged(KelmLogLevel level, const std::string& rest) const
    {
        // The first closing bracket ends the thread id, and what follows must equal rest in full.
        // Later brackets, such as those around a builder's name or a time window, therefore stay
        // part of the comparison.
        for (const auto& [l, line] : log.Lines()) {
            const auto close = line.find(']');
            if (l == level && close != std::string::npos && line.substr(close + 1) == rest) {
                return true;
            }
        }
        return false;
    }
    // Looks for the text at any level and anywhere in a line. The tests use it in the negative, to
    // show that an id was never reported on.
    bool Mentioned(const std::string& text) const
    {
        for (const auto& entry : log.Lines()) {
            if (entry.second.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // GoogleTest builds a new fixture for each test, so the captured lines start afresh. A test
    // that checks several builds one after the other calls Clear in between.
    nuvl::Testing::LogCapture log;
};

// Neither string carries a zone; Build receives that separately. With UTC the pair stands for
// JUNE_10 to JUNE_10 + DAY, the values the tests compare with.
const std::string START = "2025-06-10T00:00:00";
const std::string END = "2025-06-11T00:00:00";

// The later tests recognise a measurement that was given up by these same defaults: not queryable,
// window seconds at 0, interval DAY.
TEST(DataQueryParameters, NewElementsStartUnqueryableWithDefaultWindowAndDay)
{
    Continuous::Parameters continuous;
    const Continuous::MeasurementParameter& c = continuous.AddMeasurement("s.g.m.IA");
    EXPECT_EQ(c.entity.measurementId, "s.g.m.IA");
    EXPECT_EQ(c.entity.characteristics.kind, 0);
    EXPECT_TRUE(c.entity.characteristics.continuous);
    EXPECT_FALSE(c.entity.queryable);
    EXPECT_EQ(c.timeWindow.start.seconds, 0);
    EXPECT_EQ(c.timeWindow.end.seconds, 0);
    EXPECT_EQ(c.interval, nuvl::TimeSeriesDatabase::DAY);

    Integrated::Parameters integrated;
    // The integrated query has one interval for the whole request, while the continuous one keeps
    // an interval in each measurement.
    EXPECT_EQ(integrated.interval, nuvl::TimeSeriesDatabase::DAY);
    EXPECT_EQ(integrated.AddMeasurement("s.g.m.WHr").entity.measurementId, "s.g.m.WHr");
}

TEST(DataQueryParameters, EqualityLooksAtEveryComparedField)
{
    Continuous::Parameters a;
    a.AddMeasurement("s.g.m.IA");
    Continuous::Parameters b = a;
    EXPECT_TRUE(a == b);
    b.measurements[0].interval = nuvl::TimeSeriesDatabase::HOUR;
    EXPECT_FALSE(a == b);
    b = a;
    // Initialize sets seconds and zone, and the next line gives the other side the same seconds
    // directly. The zone is then the one thing left to tell the two apart.
    ASSERT_EQ(b.measurements[0].timeWindow.end.Initialize(JUNE_10, "Europe/Paris"), 0);
    a.measurements[0].timeWindow.end.seconds = JUNE_10;
    EXPECT_FALSE(a == b) << "same seconds, other zone";
    b.AddMeasurement("s.g.m.W");
    EXPECT_FALSE(a == b);

    Integrated::Parameters x;
    Integrated::Parameters y;
    x.AddMeasurement("s.g.m.WHr");
    y.AddMeasurement("s.g.m.WHr");
    EXPECT_TRUE(x == y);
    y.interval = nuvl::TimeSeriesDatabase::MONTH;
    EXPECT_FALSE(x == y);
    // Copying x back removes the interval difference, so the next comparison depends on queryable
    // alone.
    y = x;
    y.measurements[0].entity.queryable = true;
    EXPECT_FALSE(x == y);
}

TEST_F(DataQueryTest, ContinuousStartMovesToFirstSampleAndIntervalFitsTheCopy)
{
    // 18 hours at one minute is 1080 points: the first candidate of period 0 fits. The first
    // row, (06:00, 06:01], holds from 06:00.
    Write("s.g.m.IA", RrdKind::Continuous, JUNE_10 + 6 * HOUR + 60, 20 * HOUR, 60);
    Continuous::ParametersBuilder builder(database);
    Continuous::Parameters parameters;
    ASSERT_EQ(builder.Build(START, END, "UTC", {"s.g.m.IA"}, parameters), 0);
    ASSERT_EQ(parameters.measurements.size(), 1u);
    const auto& m = parameters.measurements[0];
    EXPECT_TRUE(m.entity.queryable);
    EXPECT_EQ(m.interval, nuvl::TimeSeriesDatabase::ONE_MINUTE);
    // The first sample is stamped 06:01 and its row covers the minute before it, so the start is
    // 06:01 less the 60-second step, which is 06:00. The samples run on past midnight, so the end
    // stays as requested.
    EXPECT_EQ(m.timeWindow.start.seconds, JUNE_10 + 6 * HOUR);
    EXPECT_EQ(m.timeWindow.end.seconds, JUNE_10 + DAY);
    EXPECT_TRUE(Logged(6, "[ContinuousDataQuery::ParametersBuilder] BuildAdjustedTimeWindow: Adjusted time window "
                          "[2025-06-10T06:00:00+00:00 - 2025-06-11T00:00:00+00:00]"));
}

TEST_F(DataQueryTest, ContinuousFirstSampleAtOrAfterTheEndLeavesTheMeasurementUnqueryable)
{
    // First rows (00:00, 00:05] and (01:00, 01:05] of the next day: they hold from the end and after it.
    Write("s.g.m1.IA", RrdKind::Continuous, JUNE_10 + DAY + 300, 2 * HOUR);
    Write("s.g.m2.IA", RrdKind::Continuous, JUNE_10 + DAY + HOUR + 300, 2 * HOUR);
    Continuous::ParametersBuilder builder(database);
    Continuous::Parameters parameters;
    ASSERT_EQ(builder.Build(START, END, "UTC", {"s.g.m1.IA", "s.g.m2.IA"}, parameters), 0);
    ASSERT_EQ(parameters.measurements.size(), 2u);
    // For m1 the first sample at 00:05 less the 300-second step falls exactly on the end, and for
    // m2 it falls an hour later. Equality already leaves no window. Build still returns 0, and the
    // elements stay in the list with their defaults.
    for (const auto& m : parameters.measurements) {
        SCOPED_TRACE(m.entity.measurementId);
        EXPECT_FALSE(m.entity.queryable);
        EXPECT_EQ(m.timeWindow.start.seconds, 0);
        EXPECT_EQ(m.timeWindow.end.seconds, 0);
        EXPECT_EQ(m.interval, nuvl::TimeSeriesDatabase::DAY);
        EXPECT_TRUE(Logged(7, "[ContinuousDataQuery::ParametersBuilder][trace] ProcessQueriedData: measurement '" +
                                  m.entity.measurementId + "' is not queriable"));
    }
}

TEST_F(DataQueryTest, IntegratedFirstSampleAtOrAfterTheEndLeavesTheMeasurementUnqueryable)
{
    // The request window widens to whole days: 2025-06-10 to 2025-06-11 ends at midnight.
    Write("s.g.m1.WHr", RrdKind::Integrated, JUNE_10 + DAY, 2 * HOUR, 3600);
    Write("s.g.m2.WHr", RrdKind::Integrated, JUNE_10 + DAY + HOUR, 2 * HOUR, 3600);
    Write("s.g.m3.WHr", RrdKind::Integrated, JUNE_10 - DAY, 3 * DAY, 3600);
    Integrated::ParametersBuilder builder(database);
    Integrated::Parameters parameters;
    // The ids are handed in backwards, yet the elements come out in id order: m1, m2, m3. The
    // checks below rely on that when they use an index.
    ASSERT_EQ(builder.Build(START, "2025-06-10T12:00:00", "UTC", "Day", {"s.g.m3.WHr", "s.g.m2.WHr", "s.g.m1.WHr"},
                            parameters),
              0);
    ASSERT_EQ(parameters.measurements.size(), 3u);
    // The first two elements are m1, whose first sample lies exactly on the widened end, and m2,
    // an hour after it. Unlike the continuous builder, this one does not go back a step from the
    // first sample.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& m = parameters.measurements[i];
        SCOPED_TRACE(m.entity.measurementId);
        EXPECT_FALSE(m.entity.queryable);
        EXPECT_EQ(m.timeWindow.start.seconds, 0);
        EXPECT_TRUE(Logged(7, "[IntegratedDataQuery::ParametersBuilder][trace] ProcessQueriedData: measurement '" +
                                  m.entity.measurementId + "' is not queriable"));
    }
    EXPECT_TRUE(parameters.measurements[2].entity.queryable);
    EXPECT_EQ(parameters.measurements[2].timeWindow.start.seconds, JUNE_10);
    // The requested end of 12:00 has become midnight, because the interval Day widens the window
    // to whole days.
    EXPECT_EQ(parameters.measurements[2].timeWindow.end.seconds, JUNE_10 + DAY);
}

TEST_F(DataQueryTest, RefusedMeasurementKeepsItsDefaultsAndSkipsTheWindowSteps)
{
    // Both blocks use this one fake, so the call counts at the end are sums over the two builders.
    nuvl::Testing::FakeDatabase fake;  // knows no measurement
    {
        Continuous::ParametersBuilder builder(fake);
        Continuous::Parameters parameters;
        ASSERT_EQ(builder.Build(START, END, "UTC", {"s.g.m.IA"}, parameters), 0);
        ASSERT_EQ(parameters.measurements.size(), 1u);
        EXPECT_FALSE(parameters.measurements[0].entity.queryable);
        // A new element has kind 0, so Build fills in the characteristics even of a measurement it
        // refuses. The interval stays at its default.
        EXPECT_EQ(parameters.measurements[0].entity.characteristics.kind, 1);
        EXPECT_EQ(parameters.measurements[0].interval, nuvl::TimeSeriesDatabase::DAY);
    }
    {
        Integrated::ParametersBuilder builder(fake);
        Integrated::Parameters parameters;
        ASSERT_EQ(builder.Build(START, END, "UTC", "Hour", {"s.g.m.WHr"}, parameters), 0);
        ASSERT_EQ(parameters.measurements.size(), 1u);
        EXPECT_FALSE(parameters.measurements[0].entity.queryable);
        EXPECT_EQ(parameters.measurements[0].timeWindow.start.seconds, 0);
    }
    // One check for each builder, and no look at the data source after it: a refusal ends the work
    // on that measurement before its window is adjusted.
    EXPECT_EQ(fake.calls->checkDataSource, 2);
    EXPECT_EQ(fake.calls->getDataSource, 0) << "no first sample, no sampling period";
}

TEST_F(DataQueryTest, WrongKindFailsTheBuildAfterTheEarlierIdsWereProcessed)
{
    Write("s.g.m1.IA", RrdKind::Continuous, JUNE_10 - DAY, 3 * DAY);
    Write("s.g.m2.WHr", RrdKind::Integrated, JUNE_10 - DAY, 3 * DAY);
    Write("s.g.m3.W", RrdKind::Continuous, JUNE_10 - DAY, 3 * DAY);
    Write("s.g.m4.WHr", RrdKind::Integrated, JUNE_10 - DAY, 3 * DAY);

    Continuous::ParametersBuilder continuous(database);
    Continuous::Parameters c;
    // The ids are taken in order: m1.IA is processed, m2.WHr is integrated and ends the build with
    // 28, and m3.W is never reached.
    EXPECT_EQ(continuous.Build(START, END, "UTC", {"s.g.m3.W", "s.g.m2.WHr", "s.g.m1.IA"}, c), 28);
    // The element is added before its kind is checked, so the rejected measurement is in the list
    // as well. A caller that gets a failure code can therefore hold a partly filled result.
    ASSERT_EQ(c.measurements.size(), 2u);
    EXPECT_TRUE(c.measurements[0].entity.queryable);
    EXPECT_EQ(c.measurements[0].timeWindow.end.seconds, JUNE_10 + DAY);
    EXPECT_FALSE(c.measurements[1].entity.characteristics.continuous);
    EXPECT_TRUE(Logged(3, "[ContinuousDataQuery::ParametersBuilder] ProcessQueriedData: measurement 's.g.m2.WHr' "
                          "is not a continuous measurement, reject the query"));
    // No line names the third id, which shows that the build stopped at the second one and did not
    // merely skip it.
    EXPECT_FALSE(Mentioned("s.g.m3.W"));

    // The continuous build has already logged lines of its own. Dropping them ties the checks
    // below to the integrated build.
    log.Clear();
    Integrated::ParametersBuilder integrated(database);
    Integrated::Parameters i;
    // The mirror case, again in id order: m2.WHr is processed, m3.W is continuous and ends the
    // build, and m4.WHr is not looked at.
    EXPECT_EQ(integrated.Build(START, END, "UTC", "Hour", {"s.g.m4.WHr", "s.g.m3.W", "s.g.m2.WHr"}, i), 28);
    ASSERT_EQ(i.measurements.size(), 2u);
    EXPECT_TRUE(i.measurements[0].entity.queryable);
    EXPECT_EQ(i.measurements[0].timeWindow.start.seconds, JUNE_10);
    EXPECT_TRUE(i.measurements[1].entity.characteristics.continuous);
    EXPECT_TRUE(Logged(3, "[IntegratedDataQuery::ParametersBuilder] ProcessQueriedData: measurement 's.g.m3.W' "
                          "is not an integrated measurement, reject the query"));
    EXPECT_FALSE(Mentioned("s.g.m4.WHr"));
}

TEST_F(DataQueryTest, EmptyIdsAddNoElement)
{
    Write("s.g.m.IA", RrdKind::Continuous, JUNE_10 - DAY, 3 * DAY);
    Continuous::ParametersBuilder builder(database);
    Continuous::Parameters parameters;
    // The empty id is skipped without failing the request or leaving a gap, so the one valid id
    // ends up at index 0.
    ASSERT_EQ(builder.Build(START, END, "UTC", {"", "s.g.m.IA"}, parameters), 0);
    ASSERT_EQ(parameters.measurements.size(), 1u);
    EXPECT_EQ(parameters.measurements[0].entity.measurementId, "s.g.m.IA");

    Integrated::ParametersBuilder integrated(database);
    Integrated::Parameters i;
    // A request made up of nothing but an empty id still succeeds. Callers must be ready for code
    // 0 together with an empty list.
    ASSERT_EQ(integrated.Build(START, END, "UTC", "Day", {""}, i), 0);
    EXPECT_TRUE(i.measurements.empty());
}

TEST_F(DataQueryTest, IntegratedRefusesTheRequestBeforeLookingAtMeasurements)
{
    nuvl::Testing::FakeDatabase fake;
    // An empty line means that no particular log message is expected for that case.
    struct Case {
        std::string interval;
        std::string end;
        std::string line;
    };
    // Interval names are case-sensitive: "Day" is accepted in the other tests, while "day" is
    // refused like the empty string. The last case has a valid name but asks for too many points.
    const std::vector<Case> cases = {
        {"", END, "[Query::IntervalHelper] GetIntervalFromString: Unsupported interval []"},
        {"day", END, "[Query::IntervalHelper] GetIntervalFromString: Unsupported interval [day]"},
        // 200 days of hours is 4800 points.
        {"Hour", "2025-12-27T00:00:00", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        log.Clear();
        Integrated::ParametersBuilder builder(fake);
        Integrated::Parameters parameters;
        EXPECT_EQ(builder.Build(START, c.end, "UTC", c.interval, {"s.g.m.WHr"}, parameters), 28);
        // An empty list on top of the code shows that the refusal comes before the ids are turned
        // into elements.
        EXPECT_TRUE(parameters.measurements.empty());
        if (!c.line.empty()) {
            EXPECT_TRUE(Logged(3, c.line));
        }
    }
    // Counted over all the cases, so none of them got as far as asking the database about the
    // measurement.
    EXPECT_EQ(fake.calls->checkDataSource, 0);
}

TEST_F(DataQueryTest, IntegratedFailedAdjustmentLogsTheRequestWindowAsHandedIn)
{
    // The request window is already whole days; the first sample moves the copy's start to
    // 13:00 on the last day, which rounds up to the end: nothing left to fetch.
    Write("s.g.m.WHr", RrdKind::Integrated, JUNE_10 + DAY + 13 * HOUR, 2 * DAY, 3600);
    // Only this measurement drops out: Build returns 0 although the failed adjustment is logged at
    // level 3, and the request's interval is still set to DAY.
    Integrated::ParametersBuilder builder(database);
    Integrated::Parameters parameters;
    ASSERT_EQ(builder.Build("2025-06-10T00:00:00", "2025-06-12T00:00:00", "UTC", "Day", {"s.g.m.WHr"}, parameters),
              0);
    ASSERT_EQ(parameters.measurements.size(), 1u);
    EXPECT_FALSE(parameters.measurements[0].entity.queryable);
    EXPECT_EQ(parameters.measurements[0].timeWindow.start.seconds, 0);
    EXPECT_EQ(parameters.interval, nuvl::TimeSeriesDatabase::DAY);
    // The line shows the window of the request, from 10 June to 12 June, and not the copy whose
    // start had already moved to 13:00 on the 11th.
    EXPECT_TRUE(Logged(3, std::string("[IntegratedDataQuery::ParametersBuilder] BuildAdjustedTimeWindow: Failed to "
                                      "adjust time window [2025-06-10T00:00:00+00:00 - 2025-06-12T00:00:00+00:00] "
                                      "for measurement id [s.g.m.WHr] and interval [") +
                              nuvl::TimeSeriesDatabase::QueryIntervalToString(nuvl::TimeSeriesDatabase::DAY) + "]"));
    EXPECT_TRUE(Logged(7, "[IntegratedDataQuery::ParametersBuilder][trace] ProcessQueriedData: measurement "
                          "'s.g.m.WHr' is not queriable"));
}

TEST_F(DataQueryTest, IntegratedCopyStartsAtTheFirstSampleWithinTheAdjustedRequestWindow)
{
    Write("s.g.m.WHr", RrdKind::Integrated, JUNE_10 + 5 * HOUR, 2 * DAY, 3600);
    Integrated::ParametersBuilder builder(database);
    Integrated::Parameters parameters;
    // The request window is widened to whole hours, then each copy starts at its first sample.
    ASSERT_EQ(builder.Build("2025-06-10T00:00:30", "2025-06-10T12:00:30", "UTC", "Hour", {"s.g.m.WHr"}, parameters),
              0);
    ASSERT_EQ(parameters.measurements.size(), 1u);
    const auto& m = parameters.measurements[0];
    EXPECT_TRUE(m.entity.queryable);
    // The window starts at the stamp of the first sample itself, 05:00, and not one step earlier.
    // Going back an hour, as the continuous builder does, would give 04:00.
    EXPECT_EQ(m.timeWindow.start.seconds, JUNE_10 + 5 * HOUR);
    // The requested end of 12:00:30 lies inside an hour, so it is widened outwards to 13:00.
    EXPECT_EQ(m.timeWindow.end.seconds, JUNE_10 + 13 * HOUR);
    EXPECT_EQ(parameters.interval, nuvl::TimeSeriesDatabase::HOUR);
    EXPECT_TRUE(Logged(6, "[IntegratedDataQuery::ParametersBuilder] BuildAdjustedTimeWindow: Adjusted time window "
                          "[2025-06-10T05:00:00+00:00 - 2025-06-10T13:00:00+00:00]"));
}

// Fetch codes of two measurements, in id order, and the code of the whole execution.
struct ExecutionCase {
    nuv::kelm::StatusCode first;
    nuv::kelm::StatusCode second;
    nuv::kelm::StatusCode expected;
};

// The last code other than 0 wins, and FETCH_FAILED comes out as 9. So FETCH_FAILED then 79 gives
// 79, the reverse order gives 9, and a success after a failure (79, then 0) does not clear the
// failure.
const std::vector<ExecutionCase> EXECUTION_CASES = {
    {nuv::kelm::Code::FETCH_FAILED, 79, 79},
    {79, nuv::kelm::Code::FETCH_FAILED, 9},
    {0, 0, 0},
    {nuv::kelm::Code::FETCH_FAILED, 0, 9},
    {79, 0, 79},
};

// Where each query keeps the interval of its fetches.
void SetInterval(Continuous::Parameters& parameters, QueryInterval interval)
{
    // The interval has to be written into each element here, while the overload below sets it once
    // for the request. Sharing one name lets CheckExecution treat both kinds of parameters alike.
    for (auto& m : parameters.measurements) {
        m.interval = interval;
    }
}
void SetInterval(Integrated::Parameters& parameters, QueryInterval interval)
{
    parameters.interval = interval;
}

// Runs the same cases for both services. The parameters are filled in by hand, so what is tested
// is the execution alone; the parser and the builder are there because the service's constructor
// takes them. They are declared before the service, which holds pointers to them, and so outlive
// it.
template <typename ServiceT, typename ParametersT, typename ParserT, typename BuilderT>
void CheckExecution(bool continuous)
{
    for (const ExecutionCase& c : EXECUTION_CASES) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        nuvl::Testing::FakeDatabase fake;
        // Naming a source in the fake gives it a fetch result of its own, so the two measurements
        // can fail independently.
        fake.sources["s.g.a.X"].fetchCode = c.first;
        fake.sources["s.g.b.X"].fetchCode = c.second;
        ParametersT parameters;
        for (const char* id : {"s.g.a.X", "s.g.b.X"}) {
            auto& m = parameters.AddMeasurement(id);
            // These are the fields a successful build would have filled in, with continuous
            // matching the service under test.
            m.entity.characteristics.kind = 1;
            m.entity.characteristics.continuous = continuous;
            m.entity.queryable = true;
        }
        // MONTH differs from the default DAY, so finding it in the last fetch proves that the
        // interval was passed on from the parameters.
        SetInterval(parameters, nuvl::TimeSeriesDatabase::MONTH);
        ParserT parser;
        BuilderT builder(fake);
        Query::Service queryService(fake);
        ServiceT service(&parser, &builder, &queryService);
        std::vector<nlohmann::json> answers;
        EXPECT_EQ(service.ExecuteQueries(parameters, answers), c.expected);
        // A failed fetch still produces an answer. There is one for each measurement, in the order
        // they were added, whatever the codes were.
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0]["measurement_id"], "s.g.a.X");
        EXPECT_EQ(answers[1]["measurement_id"], "s.g.b.X");
        // Continuous data is fetched as averages and integrated data as deltas. A count of 2 also
        // shows that a failure of the first measurement does not keep the second from being
        // fetched.
        EXPECT_EQ(continuous ? fake.calls->fetchAverage : fake.calls->fetchDelta, 2);
        EXPECT_EQ(fake.calls->lastInterval, nuvl::TimeSeriesDatabase::MONTH);
    }
}

TEST_F(DataQueryTest, ExecutionQueriesEveryMeasurementAndKeepsTheLastFailure)
{
    CheckExecution<Continuous::Service, Continuous::Parameters, Continuous::ParametersParser,
                   Continuous::ParametersBuilder>(true);
    CheckExecution<Integrated::Service, Integrated::Parameters, Integrated::ParametersParser,
                   Integrated::ParametersBuilder>(false);
}

TEST_F(DataQueryTest, ContinuousCopyThatRoundsToNothingLeavesOnlyThatMeasurementUnqueryable)
{
    // Hourly rows lie on the half hour in Kolkata: the first one holds from 09:30, which rounds up
    // to the end.
    Write("s.g.m1.IA", RrdKind::Continuous, JUNE_10 + 5 * HOUR, 2 * DAY, 3600);
    Write("s.g.m2.IA", RrdKind::Continuous, JUNE_10 - DAY, 3 * DAY, 3600);
    Continuous::ParametersBuilder builder(database);
    Continuous::Parameters parameters;
    // Traced for m1: the first sample is at 05:00 UTC, one hourly step back is 04:00 UTC, and that
    // is 09:30 in Kolkata, 5 hours 30 minutes ahead. Rounded up to the hour it is 10:00, the
    // requested end, so no window remains.
    ASSERT_EQ(builder.Build("2025-06-10T00:00:00", "2025-06-10T10:00:00", "Asia/Kolkata", {"s.g.m1.IA", "s.g.m2.IA"},
                            parameters),
              0);
    ASSERT_EQ(parameters.measurements.size(), 2u);
    EXPECT_FALSE(parameters.measurements[0].entity.queryable);
    EXPECT_EQ(parameters.measurements[0].timeWindow.start.seconds, 0);
    // The element shows the default interval and no other one, so a failed adjustment leaves no
    // half-finished choice behind.
    EXPECT_EQ(parameters.measurements[0].interval, nuvl::TimeSeriesDatabase::DAY);
    EXPECT_TRUE(Logged(7, "[ContinuousDataQuery::ParametersBuilder][trace] ProcessQueriedData: measurement "
                          "'s.g.m1.IA' is not queriable"));
    // The second file starts a day earlier and covers the whole window, so it stays queryable: one
    // measurement's failed adjustment does not spill over to the next.
    EXPECT_TRUE(parameters.measurements[1].entity.queryable);
}

}  // namespace
