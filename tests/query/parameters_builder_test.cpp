// Dates, the time window and the measurement steps shared by both data queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datetime/date_time.h"
#include "measurement/characteristics.h"
#include "services/query/parameters_builder.h"
#include "services/query/parameters_validator.h"
#include "services/query/time_window_text.h"
#include "support/fake_database.h"
#include "support/log_capture.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"
#include "support/time_window.h"
#include "timeseries/rrd_database.h"

namespace {

using nuvl::Testing::LogCapture;
using nuvl::TimeSeriesDatabase::TimeWindow;
using nuvl::TimeSeriesDatabase::Date::Date;
using nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy;
using nuvl::VerdanExtensionHistorization::Measurement::Entity;
using nuvl::VerdanExtensionHistorization::VerdanService::DateToString;
using nuvl::VerdanExtensionHistorization::VerdanService::TimeWindowToString;
using nuvl::VerdanExtensionHistorization::VerdanService::Query::ParametersBuilder;
using nuvl::VerdanExtensionHistorization::VerdanService::Query::ParametersValidator;

// The two tags tell which class wrote a line, so the expected lines also fix where a check is
// made: clock, order and capacity checks log as the validator, date parsing and the rest as the
// builder.
const std::string BUILDER = "Query::ParametersBuilder";
const std::string VALIDATOR = "Query::ParametersValidator";
// 10:00 in UTC is 11:00 in Europe/Paris, which the window test uses to place a start exactly on
// the current second.
const unsigned long long NOW = 1704880800ULL;  // 2024-01-10T10:00:00Z

std::string Line(const std::string& tag, const std::string& rest) { return LogCapture::Head(tag) + rest; }

// Fixes the clock for one test and gives the system clock back afterwards.
class FixedClock {
public:
    explicit FixedClock(unsigned long long now) { nuvl::DateTime::DateTime::FixTime(now); }
    // Working in the destructor also restores the clock when an ASSERT leaves the test early. The
    // clock is shared by the whole process, so a fixed time left behind would reach later tests.
    ~FixedClock() { nuvl::DateTime::DateTime::UseSystemClock(); }
};

TEST(ParametersBuilderVerifyDate, LocalMinuteMustBeZeroInTheRequestZone)
{
    struct Case {
        const char* text;
        const char* zone;
        nuv::kelm::StatusCode code;
        std::string line;  // empty: no line
    };
    // Text without an offset is read in the request zone, text with one keeps its own instant, and
    // the minute is then taken in the request zone. 04:30Z is 10:00 in Asia/Kolkata and passes,
    // while 10:00Z is 15:30 there and fails with 30. 10:00+05:30 is 04:30 in UTC and fails as
    // well. Only the minute counts, so 45 seconds are accepted. A malformed text and an unknown
    // zone give the same code and line.
    const Case cases[] = {
        {"2024-01-10T10:00:00", "Europe/Paris", 0, ""},
        {"2024-01-10T10:00:45", "Europe/Paris", 0, ""},
        {"2024-01-10T10:30:00", "Europe/Paris", 28, "VerifyDate: Nb minutes of date in local time should be 0 instead of 30"},
        {"2024-01-10T10:59:00", "UTC", 28, "VerifyDate: Nb minutes of date in local time should be 0 instead of 59"},
        // A half-hour zone: whole local hours are half past in UTC, and the other way round.
        {"2024-01-10T10:00:00", "Asia/Kolkata", 0, ""},
        {"2024-01-10T04:30:00Z", "Asia/Kolkata", 0, ""},
        {"2024-01-10T10:00:00Z", "Asia/Kolkata", 28, "VerifyDate: Nb minutes of date in local time should be 0 instead of 30"},
        {"2024-01-10T10:00:00+05:30", "UTC", 28, "VerifyDate: Nb minutes of date in local time should be 0 instead of 30"},
        {"2024-01-10T10:00:00", "Asia/Kathmandu", 0, ""},
        {"10/01/2024 10:00", "UTC", 28, "VerifyDate: Failed to initialize date"},
        {"2024-01-10T10:00:00", "Mars/Olympus", 28, "VerifyDate: Failed to initialize date"},
    };
    nuvl::Testing::FakeDatabase database;
    ParametersBuilder builder(database, nuvl::TimeSeriesDatabase::Consolidation::AVERAGE);
    for (const auto& c : cases) {
        LogCapture capture;
        Date date;
        EXPECT_EQ(builder.VerifyDate(c.text, c.zone, date), c.code) << c.text << " " << c.zone;
        const std::vector<LogCapture::Line> expected =
            c.line.empty() ? std::vector<LogCapture::Line>{}
                           : std::vector<LogCapture::Line>{{3, Line(BUILDER, c.line)}};
        EXPECT_EQ(capture.Lines(), expected) << c.text << " " << c.zone;
    }
}

TEST(ParametersBuilderTimeWindow, BuildsTheWindowInTheRequestZone)
{
    FixedClock clock(NOW);
    nuvl::Testing::FakeDatabase database;
    ParametersBuilder builder(database, nuvl::TimeSeriesDatabase::Consolidation::AVERAGE);
    TimeWindow window;
    // The start at the current second passes; an end in the future passes.
    ASSERT_EQ(builder.BuildTimeWindow("2024-01-10T11:00:00", "2024-01-10T15:00:00", "Europe/Paris", window), 0);
    EXPECT_EQ(TimeWindowToString(window), "2024-01-10T11:00:00+01:00 - 2024-01-10T15:00:00+01:00");
    EXPECT_EQ(window.start.seconds, static_cast<long long>(NOW));
    // The zone must stay with the dates, since later text and rounding work in local time and not
    // just with the seconds.
    EXPECT_EQ(window.end.timeZone.name(), "Europe/Paris");
}

TEST(ParametersBuilderTimeWindow, RefusesWithCodeAndLinesAndLeavesTheWindow)
{
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        bool clockAvailable;
        nuv::kelm::StatusCode code;
        std::vector<LogCapture::Line> lines;
    };
    // The rows fix the order of the checks: start text, start against the clock, end text, then
    // start against end. That is why a future start gives 75 even when the end is "nonsense", and
    // why an end at 12:15 is only reached with a start in the past. A start equal to the end is
    // refused like a later one, as an empty window holds no data.
    const Case cases[] = {
        {"start equal to end", "2024-01-10T08:00:00", "2024-01-10T08:00:00", true, 28,
         {{3, Line(VALIDATOR, "VerifyTimeWindow: Time window invalid: Start date [2024-01-10T08:00:00+00:00] > End "
                              "date [2024-01-10T08:00:00+00:00]")}}},
        {"start after end", "2024-01-10T09:00:00", "2024-01-10T08:00:00", true, 28,
         {{3, Line(VALIDATOR, "VerifyTimeWindow: Time window invalid: Start date [2024-01-10T09:00:00+00:00] > End "
                              "date [2024-01-10T08:00:00+00:00]")}}},
        {"start one second in the future", "2024-01-10T10:00:01", "2024-01-10T12:00:00", true, 75,
         {{3, Line(VALIDATOR, "VerifyStartTime: Time window invalid: Start date [1704880801] > Current date "
                              "[1704880800]")}}},
        {"no current time", "2024-01-10T08:00:00", "2024-01-10T12:00:00", false, 1,
         {{3, Line(VALIDATOR, "VerifyStartTime: Unable to get current time")}}},
        {"bad start text", "2024-01-10", "2024-01-10T12:00:00", true, 28,
         {{3, Line(BUILDER, "VerifyDate: Failed to initialize date")}}},
        {"end off the hour, after the clock check", "2024-01-10T08:00:00", "2024-01-10T12:15:00", true, 28,
         {{3, Line(BUILDER, "VerifyDate: Nb minutes of date in local time should be 0 instead of 15")},
          {3, Line(BUILDER, "BuildTimeWindow: Failed to initialize end date")}}},
        {"future start is refused before a bad end", "2024-01-10T11:00:00", "nonsense", true, 75,
         {{3, Line(VALIDATOR, "VerifyStartTime: Time window invalid: Start date [1704884400] > Current date "
                              "[1704880800]")}}},
    };
    nuvl::Testing::FakeDatabase database;
    ParametersBuilder builder(database, nuvl::TimeSeriesDatabase::Consolidation::AVERAGE);
    for (const auto& c : cases) {
        // The clock object lives for one pass of the loop, so the unavailable time set for one row
        // can't leak into the next. It has to be created before that call, because creating it
        // fixes the time again.
        FixedClock clock(NOW);
        if (!c.clockAvailable) {
            nuvl::DateTime::DateTime::MakeTimeUnavailable();
        }
        LogCapture capture;
        TimeWindow window;
        // 11 and 22 are marks that no row could produce. Finding them afterwards shows that the
        // window is written only once every check has passed, never half filled.
        window.start.seconds = 11;
        window.end.seconds = 22;
        EXPECT_EQ(builder.BuildTimeWindow(c.start, c.end, "UTC", window), c.code) << c.name;
        EXPECT_EQ(capture.Lines(), c.lines) << c.name;
        EXPECT_EQ(window.start.seconds, 11) << c.name;
        EXPECT_EQ(window.end.seconds, 22) << c.name;
    }
}

TEST(ParametersValidator, CapacityCheckLinesAndCodes)
{
    TimeWindow window;
    ASSERT_EQ(window.start.Initialize("2024-01-10T00:00:00", "UTC"), 0);
    ASSERT_EQ(window.end.Initialize("2024-01-11T00:00:00", "UTC"), 0);
    const std::string text = TimeWindowToString(window);
    {
        LogCapture capture;
        // A day at one point an hour is 24 points, far below the limit. Success is logged too, but
        // only as a level 7 trace.
        EXPECT_EQ(ParametersValidator::VerifyDataPointsCapacity(window, nuvl::TimeSeriesDatabase::HOUR), 0);
        EXPECT_EQ(capture.Lines(),
                  (std::vector<LogCapture::Line>{
                      {7, LogCapture::TraceHead(VALIDATOR) + "VerifyDataPointsCapacity: Time window [" + text +
                              "] is compatible with the interval [Hour]"}}));
    }
    // Initialize accepts 17:41 because the whole-hour rule belongs to VerifyDate, which this test
    // doesn't go through.
    ASSERT_EQ(window.end.Initialize("2024-01-12T17:41:00", "UTC"), 0);  // 2501 minutes
    LogCapture capture;
    // The validator answers with 28, the code for a bad parameter, and not with the 71 that
    // CheckDataPointsCapacity gives for too many points.
    EXPECT_EQ(ParametersValidator::VerifyDataPointsCapacity(window, nuvl::TimeSeriesDatabase::ONE_MINUTE), 28);
    const auto lines = capture.Lines();
    // The size check must come first and be fatal, since lines[1] is read next. That second line
    // is the validator's own and names both the window and the interval.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], (LogCapture::Line{3, Line(VALIDATOR, "VerifyDataPointsCapacity: Time window [" +
                                                                 TimeWindowToString(window) +
                                                                 "] is not compatible with the interval [OneMinute]")}));
}

TEST(ParametersBuilderMeasurement, TakesCharacteristicsFromTheCatalogueAndQueryableFromTheStore)
{
    struct Case {
        std::string id;
        bool stored;
        nuv::kelm::StatusCode code;
        int kind;
        bool continuous;
        // False with code 0 is a valid outcome: a measurement without stored data is accepted and
        // only marked as not queryable.
        bool queryable;
        std::string line;
    };
    // An id whose last part isn't in the catalogue still passes, with kind 1 and continuous set,
    // so unknown measurements are treated as numerical. The rows with kind 0 are refused with 28
    // even though a source is stored for them.
    const Case cases[] = {
        {"site1.gw01.meter07.IA", true, 0, 1, true, true, ""},
        {"site1.gw01.meter07.WHr", true, 0, 2, false, true, ""},
        {"site1.gw01.meter07.NotInCatalogue", false, 0, 1, true, false, ""},
        {"site1.gw01.meter07.AATS1_SrcASt", true, 28, 0, true, false,
         "BuildMeasurementParameter: measurement 'site1.gw01.meter07.AATS1_SrcASt' is not a numerical measurement, "
         "reject the query"},
        {"site1.gw01.meter07.2a4", true, 28, 0, true, false,
         "BuildMeasurementParameter: measurement 'site1.gw01.meter07.2a4' is not a numerical measurement, reject the "
         "query"},
        {"site1.gw01.meter07.50e", true, 28, 0, true, false,
         "BuildMeasurementParameter: measurement 'site1.gw01.meter07.50e' is not a numerical measurement, reject the "
         "query"},
        {"no id at all", true, 28, 0, true, false, ""},
    };
    for (const auto& c : cases) {
        nuvl::Testing::FakeDatabase database;
        if (c.stored) {
            // The lookup alone inserts a default source, which is all the fake needs to report the
            // id as stored.
            database.sources[c.id];
        }
        ParametersBuilder builder(database, nuvl::TimeSeriesDatabase::Consolidation::AVERAGE);
        LogCapture capture;
        Entity entity(c.id);
        EXPECT_EQ(builder.BuildMeasurementParameter(entity), c.code) << c.id;
        EXPECT_EQ(entity.characteristics.kind, c.kind) << c.id;
        EXPECT_EQ(entity.characteristics.continuous, c.continuous) << c.id;
        EXPECT_EQ(entity.queryable, c.queryable) << c.id;
        // An empty line means unchecked here, not that nothing was logged, unlike in the
        // VerifyDate test above.
        if (!c.line.empty()) {
            EXPECT_EQ(capture.Lines(), (std::vector<LogCapture::Line>{{3, Line(BUILDER, c.line)}})) << c.id;
        }
        // The store is asked once for an accepted measurement and not at all for a refused one, so
        // the characteristics have to be settled before the store is consulted.
        EXPECT_EQ(database.calls->checkDataSource, c.code == 0 ? 1 : 0) << c.id;
    }
}

// A real file with five-minute samples: the first stored sample is what the store reads from it.
class ParametersBuilderFirstSample : public ::testing::Test, protected nuvl::Testing::StoreDatabase {
protected:
    void SetUp() override
    {
        nuvl::Testing::RrdSpec rrdFile;
        rrdFile.measurementId = ID;
        rrdFile.step = 300;
        // The samples run from five minutes past 08:00Z to 10:00Z. Their values only need to be
        // valid numbers, as the tests look at times and not at values.
        rrdFile.samples =
            nuvl::Testing::MakeSamples(1704873600 + 300, 1704873600 + 7200, 300, [](std::time_t t) { return static_cast<double>(t % 7); });
        store.Write(rrdFile);
        // The first timestamp is read back through the builder instead of being written here as a
        // number, because the file format decides which time the store reports. An ASSERT that
        // fails in SetUp keeps gtest from running the test body.
        ASSERT_EQ(builder.GetFirstTimestamp(ID, first), 0);
        ASSERT_GT(first, 0);
    }

    // Asia/Kolkata lies five and a half hours ahead of UTC, so a date that lost its zone would
    // show up in the logged text and in the zone name.
    TimeWindow Window(long long start, long long end) { return nuvl::Testing::Window(start, end, "Asia/Kolkata"); }

    const std::string ID = "site1.gw01.meter07.562";
    // The base class parts are built before the members, so database is ready when the builder
    // takes it.
    ParametersBuilder builder{database, nuvl::TimeSeriesDatabase::Consolidation::AVERAGE};
    long long first = 0;
};

TEST_F(ParametersBuilderFirstSample, StartBeforeTheFirstSampleMovesToIt)
{
    TimeWindow window = Window(first - 86400, first + 86400);
    // The text has to be taken before the call, which moves window.start in place.
    const std::string oldStart = DateToString(window.start);
    LogCapture capture;
    // The 7s are marks that show whether the strategy was written.
    RoundingStrategy strategy{7, 7};
    ASSERT_EQ(builder.BuildRoundingStrategy(ID, window, strategy), 0);
    EXPECT_EQ(window.start.seconds, first);
    EXPECT_EQ(window.start.timeZone.name(), "Asia/Kolkata");
    // A moved start is rounded up. Rounding it down could put it before the first sample again,
    // into the stretch that the move was meant to avoid.
    EXPECT_EQ(strategy.start, 1);
    EXPECT_EQ(strategy.end, 1);
    EXPECT_EQ(capture.Lines(),
              (std::vector<LogCapture::Line>{
                  {6, Line(BUILDER, "AdjustToFirstTimestamp: Adjust start date from [" + oldStart + "] to [" +
                                        DateToString(window.start) + "] to avoid NaN values")}}));
}

TEST_F(ParametersBuilderFirstSample, StartAtOrAfterTheFirstSampleStays)
{
    // A start exactly on the first sample counts as covered and isn't moved. The strategy then
    // gets 0 for the start, not the 1 of a moved one, while the end stays at 1 in both cases.
    for (long long start : {first, first + 3600}) {
        TimeWindow window = Window(start, first + 86400);
        RoundingStrategy strategy{7, 7};
        ASSERT_EQ(builder.BuildRoundingStrategy(ID, window, strategy), 0);
        EXPECT_EQ(window.start.seconds, start);
        EXPECT_EQ(strategy.start, 0);
        EXPECT_EQ(strategy.end, 1);
    }
}

TEST_F(ParametersBuilderFirstSample, FirstSampleAtOrAfterTheEndLeavesTheWindow)
{
    // With the first sample at the end or an hour after it, moving the start would leave an empty
    // or reversed window. The call gives 44 instead and changes nothing.
    for (long long end : {first, first - 3600}) {
        TimeWindow window = Window(first - 86400, end);
        const std::string before = TimeWindowToString(window);
        LogCapture capture;
        // It starts as true so that the check below proves the call sets it to false and doesn't
        // merely leave it alone.
        bool adjusted = true;
        EXPECT_EQ(builder.AdjustToFirstTimestamp(ID, window, adjusted), 44);
        EXPECT_FALSE(adjusted);
        EXPECT_EQ(TimeWindowToString(window), before);
        Date firstDate;
        ASSERT_EQ(firstDate.Initialize(first, "Asia/Kolkata"), 0);
        EXPECT_EQ(capture.Lines(),
                  (std::vector<LogCapture::Line>{
                      {6, Line(BUILDER, "AdjustToFirstTimestamp: Unable to adjust start date: adjusted start date [" +
                                            DateToString(firstDate) + "] greater or equal to end date [" +
                                            DateToString(window.end) + "]")}}));
        RoundingStrategy strategy{7, 7};
        // The code is passed on unchanged, and the strategy isn't touched when the adjustment
        // fails.
        EXPECT_EQ(builder.BuildRoundingStrategy(ID, window, strategy), 44);
        EXPECT_EQ(strategy.start, 7);
    }
}

TEST_F(ParametersBuilderFirstSample, MissingFileGivesTheStoreCode)
{
    TimeWindow window = Window(first - 86400, first + 86400);
    bool adjusted = true;
    LogCapture capture;
    const auto code = builder.AdjustToFirstTimestamp("site1.gw01.meter07.999", window, adjusted);
    EXPECT_NE(code, 0);
    // 44 is kept for a window that ends before the data begins. A missing file must not look like
    // that, so the store's own code comes back, without a log line from the builder.
    EXPECT_NE(code, 44);
    EXPECT_FALSE(adjusted);
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(ParametersBuilderFirstSampleFake, UnreadableOrUnrepresentableFirstSample)
{
    nuvl::Testing::FakeDatabase database;
    const std::string id = "site1.gw01.meter07.562";
    ParametersBuilder builder(database, nuvl::TimeSeriesDatabase::Consolidation::AVERAGE);
    TimeWindow window;
    ASSERT_EQ(window.start.Initialize(1704844800, "Europe/Paris"), 0);
    ASSERT_EQ(window.end.Initialize(1704931200, "Europe/Paris"), 0);
    bool adjusted = true;
    LogCapture capture;

    database.sources[id].firstTimestampCode = nuv::kelm::Code::CORRUPT_FILE;
    EXPECT_EQ(builder.AdjustToFirstTimestamp(id, window, adjusted), nuv::kelm::Code::CORRUPT_FILE);
    EXPECT_TRUE(capture.Lines().empty());

    // A first sample far beyond any date the store can write.
    database.sources[id] = nuvl::Testing::FakeSource{};
    database.sources[id].firstTimestamp = 9000000000000000000LL;
    adjusted = true;
    // Reading the timestamp works here, and only turning it into a date fails. The window start
    // must keep its old value, so the conversion has to succeed before anything is assigned.
    EXPECT_EQ(builder.AdjustToFirstTimestamp(id, window, adjusted), 1);
    EXPECT_FALSE(adjusted);
    EXPECT_EQ(window.start.seconds, 1704844800);
    // The same capture covers both calls, so this single line also confirms that the corrupt file
    // logged nothing.
    EXPECT_EQ(capture.Lines(), (std::vector<LogCapture::Line>{
                                   {3, Line(BUILDER, "AdjustToFirstTimestamp: Failed to convert first timestamp")}}));

    database.lookUpFailure = nuv::kelm::Code::UNREADABLE_FILE;
    // The lookup fails but still hands over a source. GetFirstTimestamp must delete it, leave the
    // caller's 5 alone and return the lookup's code.
    database.handOverOnFailure = true;
    long long first = 5;
    EXPECT_EQ(builder.GetFirstTimestamp(id, first), nuv::kelm::Code::UNREADABLE_FILE);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(database.calls->sourcesAlive, 0);
}

}  // namespace
