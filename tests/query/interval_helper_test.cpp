// Choosing the fetch interval: candidate lists, the 2500-point limit, "Day" as the upper limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/query/interval_helper.h"
#include "services/query/time_window_text.h"
#include "support/fake_database.h"
#include "support/log_capture.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"
#include "support/time_window.h"
#include "timeseries/rrd_database.h"

namespace {

using nuvl::Testing::LogCapture;
using nuvl::TimeSeriesDatabase::QueryInterval;
using nuvl::TimeSeriesDatabase::TimeWindow;
using nuvl::TimeSeriesDatabase::TimeWindowHelper::DEFAULT_ROUNDING_STRATEGY;
using nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy;
using Helper = nuvl::VerdanExtensionHistorization::VerdanService::Query::IntervalHelper;
using nuvl::VerdanExtensionHistorization::VerdanService::TimeWindowToString;

const std::string TAG = "Query::IntervalHelper";
const long long JAN_10_2024 = 1704844800;  // 2024-01-10T00:00:00Z

// Line builds the expected text of an ordinary log line and Trace that of a level 7 line, whose
// head is built by a different function. Mixing them up makes a comparison fail even when the
// message is right.
std::string Line(const std::string& rest) { return LogCapture::Head(TAG) + rest; }
std::string Trace(const std::string& rest) { return LogCapture::TraceHead(TAG) + rest; }

using nuvl::Testing::Window;

// The cast does no range check, which the tests use on purpose to pass values such as 200 and 255
// that name no interval.
QueryInterval I(int value) { return static_cast<QueryInterval>(value); }

std::vector<QueryInterval> List(std::initializer_list<int> values)
{
    std::vector<QueryInterval> list;
    for (int v : values) {
        list.push_back(I(v));
    }
    return list;
}

TEST(IntervalHelper, CandidateListsPerSamplingPeriod)
{
    // Row n holds the candidates for sampling period n. Each row starts with the period itself,
    // rises, and ends with 11, which is Day. A coarser interval is listed only if the period
    // divides it: the row for two minutes (1) leaves out 3 and 7, which are five and fifteen
    // minutes.
    const std::vector<std::vector<QueryInterval>> expected = {
        List({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), List({1, 4, 5, 6, 8, 9, 10, 11}), List({2, 4, 6, 7, 9, 10, 11}),
        List({3, 5, 7, 8, 9, 10, 11}), List({4, 6, 9, 10, 11}), List({5, 8, 9, 10, 11}), List({6, 10, 11}),
        List({7, 9, 10, 11}), List({8, 10, 11}), List({9, 10, 11}), List({10, 11})};
    for (int period = 0; period <= 10; ++period) {
        const auto* list = Helper::GetIntervalsList(I(period));
        ASSERT_NE(list, nullptr) << period;
        EXPECT_EQ(*list, expected[static_cast<size_t>(period)]) << period;
        // Callers get a pointer to a shared list, so a second request must return the same address
        // and not just equal contents.
        EXPECT_EQ(Helper::GetIntervalsList(I(period)), list) << "built once, handed out by pointer";
    }
}

TEST(IntervalHelper, InvalidSamplingPeriodHasNoListAndStopsTheSearch)
{
    // Day (11) ends every candidate list but is no valid sampling period itself, so the valid
    // range stops at 10.
    for (int period : {11, 12, 13, 255}) {
        LogCapture capture;
        EXPECT_EQ(Helper::GetIntervalsList(I(period)), nullptr);
        const std::string expectedLine =
            Line("GetIntervalsList: Invalid sampling period '" +
                 std::string(nuvl::TimeSeriesDatabase::QueryIntervalToString(I(period))) + "'");
        EXPECT_EQ(capture.Lines(), (std::vector<LogCapture::Line>{{3, expectedLine}}));

        // Clearing here lets the second check show that the search logs the one line of
        // GetIntervalsList and adds none of its own.
        capture.Clear();
        QueryInterval chosen = I(5);
        nuvl::Testing::FakeDatabase database;
        EXPECT_EQ(Helper(database).SearchBestInterval(I(period), Window(JAN_10_2024, JAN_10_2024 + 3600), DEFAULT_ROUNDING_STRATEGY,
                                          chosen),
                  1);
        // The caller's value must survive a failed search, so it still holds the 5 it was given
        // above.
        EXPECT_EQ(chosen, I(5));
        EXPECT_EQ(capture.Lines(), (std::vector<LogCapture::Line>{{3, expectedLine}}));
    }
}

TEST(IntervalHelper, IntervalNamesAreExactAndCaseSensitive)
{
    struct Case {
        std::string name;
        nuv::kelm::StatusCode code;
        QueryInterval interval;
    };
    // Only the exact spelling counts: a different case, a trailing space or an empty name gives
    // 28. "Minute" is refused too, although there are minute intervals. Refused rows expect 3
    // because the interval starts at 3 and must not be written on failure.
    const Case cases[] = {
        {"Hour", 0, I(10)},  {"Day", 0, I(11)},       {"Month", 0, I(12)},     {"FullPeriod", 0, I(13)},
        {"day", 28, I(3)},   {"DAY", 28, I(3)},       {"", 28, I(3)},          {"Minute", 28, I(3)},
        {"Day ", 28, I(3)},  {"fullperiod", 28, I(3)},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        QueryInterval interval = I(3);
        EXPECT_EQ(Helper::GetIntervalFromString(c.name, interval), c.code) << c.name;
        EXPECT_EQ(interval, c.interval) << c.name;
        const std::vector<LogCapture::Line> expected =
            c.code == 0 ? std::vector<LogCapture::Line>{}
                        : std::vector<LogCapture::Line>{
                              {3, Line("GetIntervalFromString: Unsupported interval [" + c.name + "]")}};
        EXPECT_EQ(capture.Lines(), expected) << c.name;
    }
}

TEST(IntervalHelper, ExactlyTheLimitIsAllowed)
{
    LogCapture capture;
    // 2500 * 60 seconds hold 2500 one-minute points, which still passes. One minute more makes
    // 2501 and gives 71, the code that tells a caller to try a coarser interval.
    EXPECT_EQ(Helper::CheckDataPointsCapacity(Window(JAN_10_2024, JAN_10_2024 + 2500 * 60), I(0)), 0);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(Helper::CheckDataPointsCapacity(Window(JAN_10_2024, JAN_10_2024 + 2501 * 60), I(0)), 71);
    EXPECT_EQ(capture.Lines(),
              (std::vector<LogCapture::Line>{
                  {3, Line("CheckDataPointsCapacity: Query interval [OneMinute] exceeds maximum data points capacity "
                           "(allowed: [2500], calculated: [2501])")}}));
}

TEST(IntervalHelper, CapacityFailureOfTheLibraryIsPassedOnWithoutTheCapacityLine)
{
    LogCapture capture;
    // 200 names no interval, so no points can be counted. The code must differ from 71, since a
    // caller would otherwise take the failure for a window that is merely too long and go on
    // searching.
    const auto code = Helper::CheckDataPointsCapacity(Window(JAN_10_2024, JAN_10_2024 + 3600), I(200));
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 71);
    EXPECT_TRUE(capture.Lines().empty());
}

struct SearchCase {
    const char* name;
    int samplingPeriod;
    long long seconds;  // window length from JAN_10_2024
    int chosen;
    // True where even Day exceeds the limit. The search then still succeeds with Day, but its last
    // line is the level 6 one instead of the level 7 trace.
    bool upperLimit;
};

TEST(IntervalHelper, SearchTakesTheFirstCandidateWithinTheLimit)
{
    // The window length divided by the interval decides. 2501 * 120 seconds give 2501 points at
    // two minutes, and the next candidate is six minutes with 834, so 4 is chosen. 200 days give
    // 9600 points at thirty minutes, 4800 at an hour and 200 at a day. 2600 days exceed 2500 even
    // at one point a day, yet Day is taken because nothing coarser is on the lists.
    const SearchCase cases[] = {
        {"2500 points at one minute", 0, 2500LL * 60, 0, false},
        {"2501 points at one minute", 0, 2501LL * 60, 1, false},
        {"2501 points at two minutes skips to six", 1, 2501LL * 120, 4, false},
        {"five-minute data over a day", 3, 86400, 3, false},
        {"thirty-minute data over 200 days falls to Day", 9, 200LL * 86400, 11, false},
        {"thirty-minute data over 2600 days: Day as the upper limit", 9, 2600LL * 86400, 11, true},
        {"one-minute data over 2600 days: Day as the upper limit", 0, 2600LL * 86400, 11, true},
    };
    nuvl::Testing::FakeDatabase database;
    Helper helper(database);
    for (const auto& c : cases) {
        LogCapture capture;
        const TimeWindow window = Window(JAN_10_2024, JAN_10_2024 + c.seconds);
        const std::string windowText = TimeWindowToString(window);
        // 13 is on none of the candidate lists, so a search that reports success without writing
        // its result fails the check below.
        QueryInterval chosen = I(13);
        EXPECT_EQ(helper.SearchBestInterval(I(c.samplingPeriod), window, DEFAULT_ROUNDING_STRATEGY, chosen), 0)
            << c.name;
        EXPECT_EQ(chosen, I(c.chosen)) << c.name;
        // Rounding is tried on the way to the choice, but the caller's window must come out
        // unchanged.
        EXPECT_EQ(TimeWindowToString(window), windowText) << c.name;
        const auto lines = capture.Lines();
        ASSERT_FALSE(lines.empty()) << c.name;
        const LogCapture::Line last =
            c.upperLimit
                ? LogCapture::Line{6, Line("SearchBestInterval: Upper limit 'Day' is used for time window [" +
                                           windowText + "]")}
                : LogCapture::Line{7, Trace("SearchBestInterval: Optimal interval '" +
                                            std::string(nuvl::TimeSeriesDatabase::QueryIntervalToString(I(c.chosen))) +
                                            "' for time window [" + windowText + "]")};
        EXPECT_EQ(lines.back(), last) << c.name;
        // Every candidate tried before the chosen one logged its capacity line, and nothing else.
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_EQ(lines[i].first, 3) << c.name;
            EXPECT_NE(lines[i].second.find("CheckDataPointsCapacity: Query interval ["), std::string::npos) << c.name;
        }
    }
}

TEST(IntervalHelper, SearchStopsAtAWindowThatCannotBeAdjusted)
{
    nuvl::Testing::FakeDatabase database;
    Helper helper(database);
    LogCapture capture;
    // 10:05 to 10:20, both ends rounded up to the hour: nothing left.
    const TimeWindow window = Window(JAN_10_2024 + 10 * 3600 + 300, JAN_10_2024 + 10 * 3600 + 1200);
    const std::string windowText = TimeWindowToString(window);
    QueryInterval chosen = I(3);
    // Period 10 has the candidates Hour and Day. Only code 71 moves the search on to the next one,
    // while any other failure ends it, so the log names Hour and never reaches Day. The caller's
    // interval and window both stay as they were.
    const auto code = helper.SearchBestInterval(I(10), window, RoundingStrategy{1, 1}, chosen);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 71);
    EXPECT_EQ(chosen, I(3));
    EXPECT_EQ(TimeWindowToString(window), windowText);
    EXPECT_EQ(capture.Lines(),
              (std::vector<LogCapture::Line>{
                  {3, Line("CheckIfIntervalIsAdapted: Unable to adjust time window [" + windowText + "]")},
                  {3, Line("SearchBestInterval: Failed to verify data points capacity for interval 'Hour'")}}));
}

TEST(IntervalHelper, AdaptedIntervalCountsThePointsOfTheRoundedWindow)
{
    // 10:30 to 12:30 holds two hours, but rounded out to whole hours it covers three buckets.
    const TimeWindow window = Window(JAN_10_2024 + 10 * 3600 + 1800, JAN_10_2024 + 12 * 3600 + 1800);
    const std::string before = TimeWindowToString(window);
    EXPECT_EQ(Helper::CheckIfIntervalIsAdapted(window, I(10), DEFAULT_ROUNDING_STRATEGY), 0);
    EXPECT_EQ(TimeWindowToString(window), before);
    // 2500 one-minute buckets that become 2501 once the start is rounded down.
    const TimeWindow shifted = Window(JAN_10_2024 + 30, JAN_10_2024 + 30 + 2500 * 60);
    LogCapture capture;
    EXPECT_EQ(Helper::CheckIfIntervalIsAdapted(shifted, I(0), DEFAULT_ROUNDING_STRATEGY), 71);
}

// The store and database members come from StoreDatabase. Protected inheritance is enough for the
// tests to reach them, because gtest derives each TEST_F class from this fixture.
class IntervalHelperStore : public ::testing::Test, protected nuvl::Testing::StoreDatabase {
protected:
};

TEST_F(IntervalHelperStore, ComputesFromTheStoredSamplingPeriod)
{
    const std::string id = "site1.gw01.meter07.562";
    nuvl::Testing::RrdSpec rrdFile;
    rrdFile.measurementId = id;
    rrdFile.step = 300;
    // The samples cover one hour only, while the windows below span days. The choice rests on the
    // sampling period and the window length, not on how much data is stored.
    rrdFile.samples = nuvl::Testing::MakeSamples(JAN_10_2024, JAN_10_2024 + 3600, 300, [](std::time_t) { return 1.0; });
    store.Write(rrdFile);

    Helper helper(database);
    QueryInterval period = I(0);
    ASSERT_EQ(helper.GetSamplingPeriod(id, period), 0);
    EXPECT_EQ(period, I(3));

    struct Case {
        long long seconds;
        int chosen;
    };
    // Five-minute data: five minutes, then ten, fifteen, twenty, thirty minutes, hour, day.
    for (const Case c : {Case{2500LL * 300, 3}, Case{2501LL * 300, 5}, Case{2501LL * 600, 7}}) {
        LogCapture capture;
        QueryInterval chosen = I(13);
        EXPECT_EQ(helper.ComputeBestInterval(Window(JAN_10_2024, JAN_10_2024 + c.seconds), DEFAULT_ROUNDING_STRATEGY,
                                             id, chosen),
                  0);
        EXPECT_EQ(chosen, I(c.chosen));
    }
}

TEST_F(IntervalHelperStore, MissingMeasurementFailsWithTheStoreCode)
{
    Helper helper(database);
    LogCapture capture;
    QueryInterval chosen = I(4);
    const auto code = helper.ComputeBestInterval(Window(JAN_10_2024, JAN_10_2024 + 3600), DEFAULT_ROUNDING_STRATEGY,
                                                 "site1.gw01.meter07.999", chosen);
    EXPECT_NE(code, 0);
    EXPECT_EQ(chosen, I(4));
    // Both layers log, the inner one first. The outer line carries the text of the same code that
    // is returned, so the store's code isn't replaced on the way up.
    EXPECT_EQ(capture.Lines(),
              (std::vector<LogCapture::Line>{
                  {3, Line("GetSamplingPeriod: Failed to get data source for measurement id [site1.gw01.meter07.999]")},
                  {3, Line("ComputeBestInterval: Fail to get sampling period (" +
                           nuv::kelm::ConvertStatusCodeToString(code) + ")")}}));
}

TEST(IntervalHelperFake, DeletesADataSourceHandedOverWithAFailureAndPassesPeriodFailuresOn)
{
    nuvl::Testing::FakeDatabase database;
    // Here the source is found and only reading its period fails. That code is passed on without a
    // log line, unlike a failed lookup, and the period keeps its 4.
    database.sources["site1.gw01.meter07.562"].samplingPeriodCode = nuv::kelm::Code::CORRUPT_FILE;
    Helper helper(database);
    LogCapture capture;
    QueryInterval period = I(4);
    EXPECT_EQ(helper.GetSamplingPeriod("site1.gw01.meter07.562", period), nuv::kelm::Code::CORRUPT_FILE);
    EXPECT_EQ(period, I(4));
    EXPECT_TRUE(capture.Lines().empty());

    database.lookUpFailure = nuv::kelm::Code::UNREADABLE_FILE;
    // The fake now hands over a data source together with the failure code. The helper owns
    // whatever it is handed, so it must delete it on this path too, which the count of living
    // sources shows.
    database.handOverOnFailure = true;
    EXPECT_EQ(helper.GetSamplingPeriod("site1.gw01.meter07.562", period), nuv::kelm::Code::UNREADABLE_FILE);
    EXPECT_EQ(database.calls->sourcesAlive, 0);
}

}  // namespace
