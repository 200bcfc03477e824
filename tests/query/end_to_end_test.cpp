// The two data queries through the real service binary, its socket and a store of real RRD files.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/ipc_client.h"
#include "support/bounds.h"
#include "support/process.h"
#include "support/rrd_fixture.h"

namespace {

using nlohmann::json;
using nuvl::Testing::RrdKind;
using nuvl::Testing::RrdSpec;

constexpr std::time_t HOUR = 3600;
constexpr std::time_t DAY = 24 * HOUR;
// 2025-06-02T00:00:00 in Europe/Paris (a Monday).
constexpr std::time_t WEEK_START = 1748815200;
// 2025-01-01T00:00:00 and 2025-04-01T00:00:00 in Europe/Paris.
constexpr std::time_t JANUARY = 1735686000;
// JANUARY and APRIL are 7772400 s, or 2159 hours, apart: 90 days less the hour lost at the March
// clock change. The full-period delta further down rests on this.
constexpr std::time_t APRIL = 1743458400;

const std::string CONTINUOUS = "$iot.historization.ContinuousDataQueryService";
const std::string INTEGRATED = "$iot.historization.IntegratedDataQueryService";

// Hours since the start of the week, plus 0.3 on every third two-minute row: each six-minute
// bucket averages to its hour + 0.1.
double WeekValue(std::time_t t)
{
    // A row stamped t covers the 120 s that end at t, so the row that ends on a full hour belongs
    // to the hour before: t = WEEK_START + 3600 gives floor(3599 / 3600) = 0, where without the -
    // 1 it would give 1. The division is done in double because samples start before the week:
    // floor takes -1 / 3600 to -1, while integer division would take it to 0.
    const double hour = std::floor(static_cast<double>(t - 1 - WEEK_START) / HOUR);
    // The 0.3 falls on multiples of 360 s since the epoch. WEEK_START is itself such a multiple,
    // so each six-minute bucket has exactly one of these rows, its last: in hour 5, (5 + 5 + 5.3)
    // / 3 = 5.1.
    return hour + ((t / 120) % 3 == 0 ? 0.3 : 0.0);
}

// One store and one service process are shared by all tests of the suite, hence the static
// members. The tests only send queries, so they don't depend on each other's order; a test that
// changed the files would break that. Each query goes through Continuous or Integrated to Invoke,
// which opens its own client on the shared socket path.
class DataQueryEndToEnd : public ::testing::Test {
protected:
    // Writes the four files first and starts the service last, since the child gets the store's
    // root through its environment.
    static void SetUpTestSuite()
    {
        store = std::make_unique<nuvl::Testing::TempStore>();

        RrdSpec week;  // two-minute averages around the week
        week.measurementId = "site.gw.m1.IA";
        week.step = 120;
        // The samples reach a day beyond the queried week on both sides, so its first and last
        // buckets are full.
        week.samples = nuvl::Testing::MakeSamples(WEEK_START - DAY + 120, WEEK_START + 8 * DAY, 120, WeekValue);
        store->Write(week);

        RrdSpec fiveMinutes;
        fiveMinutes.measurementId = "site.gw.m2.W";
        fiveMinutes.step = 300;
        fiveMinutes.samples = nuvl::Testing::MakeSamples(WEEK_START - DAY, WEEK_START + 8 * DAY, 300,
                                                         [](std::time_t) { return 230.0; });
        store->Write(fiveMinutes);

        // One-minute rows kept for an hour only: the week comes from the hourly archive.
        RrdSpec coarse;
        coarse.measurementId = "site.gw.m3.IA";
        coarse.step = 60;
        coarse.baseRows = 60;
        // Sixty one-minute steps make a row of one hour, and 240 such rows keep ten days, enough
        // for the nine days written. The 60 base rows cover just the last hour written, a day
        // after the queried week ends.
        coarse.coarser = {{60, 24 * 10}};
        coarse.samples = nuvl::Testing::MakeSamples(WEEK_START - DAY, WEEK_START + 8 * DAY, 60,
                                                    [](std::time_t) { return 7.0; });
        store->Write(coarse);

        RrdSpec energy;  // a meter index that grows by one every hour
        energy.measurementId = "site.gw.e1.WHr";
        energy.step = 3600;
        energy.kind = RrdKind::Integrated;
        double total = 0;
        // The lambda counts its own calls, so the index rises by one per sample whatever t is.
        // Queries answer differences, so the starting value doesn't matter and a delta equals the
        // number of hours that really passed.
        energy.samples = nuvl::Testing::MakeSamples(JANUARY - DAY, APRIL + DAY, 3600, [&](std::time_t) {
            return total++;
        });
        store->Write(energy);

        service = std::make_unique<nuvl::Testing::ChildProcess>(
            HISTORIZATION_BINARY, std::vector<std::string>{},
            std::map<std::string, std::string>{{"NUVL_ROOT", store->Root()},
                                               {"NUVL_MQTT_BROKER", "127.0.0.1:9"},
                                               {"NUVL_LOG_LEVEL", "3"}});
        socketPath = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
        // Without this wait the first request could reach the socket before the service listens on
        // it.
        ASSERT_TRUE(nuvl::Testing::WaitUntilServing(*service, socketPath)) << service->Output();
    }

    static void TearDownTestSuite()
    {
        // The pointer is null if the setup ended before the child was created. Otherwise the child
        // is asked to stop and given a bounded time to exit, and it is released before the store
        // it works on.
        if (service) {
            service->Signal(SIGTERM);
            service->WaitExit(nuvl::Testing::WAIT_BOUND);
        }
        service.reset();
        store.reset();
    }

    // A missing reply fails the test with the service's output and returns a null json. EXPECT is
    // used because gtest's ASSERT macros can't return from a function that has a result.
    static json Invoke(const std::string& className, const json& parameters)
    {
        nuv::kelm::ipc::Client client(socketPath);
        const auto reply = client.Request(
            nuv::kelm::ipc::Client::MakeRequest("invoke", "query", className, nullptr, parameters),
            nuvl::Testing::WAIT_BOUND);
        EXPECT_TRUE(reply.has_value()) << service->Output();
        return reply.value_or(json());
    }

    static json Continuous(const json& ids, const std::string& start, const std::string& end)
    {
        return Invoke(CONTINUOUS, {{"measurement_id", ids}, {"start_date", start}, {"end_date", end},
                                   {"time_zone", "Europe/Paris"}});
    }
    // Unlike the continuous request, this one names its bucket size; the continuous query chooses
    // one from the window and the file's step.
    static json Integrated(const json& ids, const std::string& start, const std::string& end,
                           const std::string& interval)
    {
        return Invoke(INTEGRATED, {{"measurement_id", ids}, {"start_date", start}, {"end_date", end},
                                   {"time_zone", "Europe/Paris"}, {"interval", interval}});
    }

    static std::unique_ptr<nuvl::Testing::TempStore> store;
    static std::unique_ptr<nuvl::Testing::ChildProcess> service;
    static std::string socketPath;
};

std::unique_ptr<nuvl::Testing::TempStore> DataQueryEndToEnd::store;
std::unique_ptr<nuvl::Testing::ChildProcess> DataQueryEndToEnd::service;
std::string DataQueryEndToEnd::socketPath;

// These are local times without an offset; read in the request's zone they are WEEK_START and
// WEEK_START + 7 * DAY.
const std::string WEEK_FROM = "2025-06-02T00:00:00";
const std::string WEEK_TO = "2025-06-09T00:00:00";

// Shifts the instant by the offset and prints it as if it were UTC: WEEK_START, 22:00 UTC on June
// 1, becomes 2025-06-02T00:00:00+02:00. The offset is fixed, so this holds for summer dates only.
std::string Stamp(std::time_t t)
{
    // Europe/Paris in June is UTC+2.
    const std::time_t local = t + 2 * HOUR;
    std::tm tm{};
    gmtime_r(&local, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+02:00", &tm);
    return buffer;
}

TEST_F(DataQueryEndToEnd, ContinuousWeekAnswersEachMeasurementAtItsCandidateIntervalInIdOrder)
{
    // The ids are sent out of order, so the sorted answers can't just mirror the request. The id
    // without a file leaves the status at OK.
    const json reply = Continuous({"site.gw.none.IA", "site.gw.m2.W", "site.gw.m1.IA"}, WEEK_FROM, WEEK_TO);
    ASSERT_EQ(reply.value("status", ""), "STD_INF_OK") << reply.dump();
    EXPECT_FALSE(reply.contains("exception"));
    const json& answers = reply["return"]["datapoints_per_measurement"];
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["measurement_id"], "site.gw.m1.IA");
    EXPECT_EQ(answers[1]["measurement_id"], "site.gw.m2.W");
    EXPECT_EQ(answers[2]["measurement_id"], "site.gw.none.IA");
    EXPECT_EQ(answers[2]["datapoints"], json::array()) << "no file: not queryable";

    // Two-minute data: 2 minutes gives 5040 points, the next candidate, 6 minutes, 1680.
    const json& week = answers[0]["datapoints"];
    ASSERT_EQ(week.size(), 1680u);
    for (std::size_t i = 0; i < week.size(); ++i) {
        const std::time_t t = WEEK_START + static_cast<std::time_t>(i) * 360;
        ASSERT_EQ(week[i]["timestamp"], Stamp(t)) << i;
        ASSERT_FALSE(week[i].contains("quality")) << week[i].dump();
        // Integer division drops the part of an hour before the cast: i = 9 starts at 3240 s and
        // expects 0.1, i = 10 starts at 3600 s and expects 1.1.
        ASSERT_NEAR(week[i]["value"].get<double>(), static_cast<double>((t - WEEK_START) / HOUR) + 0.1, 1e-9) << i;
    }
    // Five-minute data fits at once: 2016 points.
    const json& power = answers[1]["datapoints"];
    ASSERT_EQ(power.size(), 2016u);
    EXPECT_EQ(power[1]["timestamp"], Stamp(WEEK_START + 300));
    EXPECT_EQ(power[1]["value"], 230.0);
}

// The index gains one per hour, so each delta is the length of the local day: 23 on March 30, when
// the clocks go forward. That day still starts at +01:00, the next at +02:00.
TEST_F(DataQueryEndToEnd, IntegratedDayDeltasFollowTheDaylightSavingChange)
{
    const json reply = Integrated({"site.gw.e1.WHr"}, "2025-03-29T00:00:00", "2025-04-01T00:00:00", "Day");
    ASSERT_EQ(reply.value("status", ""), "STD_INF_OK") << reply.dump();
    const json expected = json::parse(R"([
        {"timestamp": "2025-03-29T00:00:00+01:00", "value": 24.0},
        {"timestamp": "2025-03-30T00:00:00+01:00", "value": 23.0},
        {"timestamp": "2025-03-31T00:00:00+02:00", "value": 24.0}])");
    EXPECT_EQ(reply["return"]["datapoints_per_measurement"],
              json::array({{{"datapoints", expected}, {"measurement_id", "site.gw.e1.WHr"}}}));
}

// The months give 31 * 24 = 744, 28 * 24 = 672 and 31 * 24 - 1 = 743; their sum, 2159, is the full
// period's delta.
TEST_F(DataQueryEndToEnd, IntegratedMonthAndFullPeriodDeltas)
{
    const json month = Integrated({"site.gw.e1.WHr"}, "2025-01-01T00:00:00", "2025-04-01T00:00:00", "Month");
    ASSERT_EQ(month.value("status", ""), "STD_INF_OK") << month.dump();
    EXPECT_EQ(month["return"]["datapoints_per_measurement"][0]["datapoints"], json::parse(R"([
        {"timestamp": "2025-01-01T00:00:00+01:00", "value": 744.0},
        {"timestamp": "2025-02-01T00:00:00+01:00", "value": 672.0},
        {"timestamp": "2025-03-01T00:00:00+01:00", "value": 743.0}])"));

    const json full = Integrated({"site.gw.e1.WHr"}, "2025-01-01T00:00:00", "2025-04-01T00:00:00", "FullPeriod");
    ASSERT_EQ(full.value("status", ""), "STD_INF_OK") << full.dump();
    EXPECT_EQ(full["return"]["datapoints_per_measurement"][0]["datapoints"],
              json::parse(R"([{"timestamp": "2025-01-01T00:00:00+01:00", "value": 2159.0}])"));
}

TEST_F(DataQueryEndToEnd, ReplyStatusForEachOutcomeOfAQuery)
{
    // A whole hour a day ahead, in the request's zone.
    const std::time_t ahead = (std::time(nullptr) / HOUR + 24) * HOUR;
    std::tm tm{};
    gmtime_r(&ahead, &tm);
    char future[32];
    // Rounding down to the hour loses less than an hour, so this start is still more than 23 hours
    // ahead of the clock.
    std::strftime(future, sizeof future, "%Y-%m-%dT%H:00:00Z", &tm);
    const json template_exception = {{"topic", ""}};

    struct Case {
        std::string name;
        json reply;
        std::string status;
        json expectedReturn;  // null: no "return" member
    };
    // The requests are sent while this list is built, so a request without a reply is reported
    // before the loop and without its case name.
    const std::vector<Case> cases = {
        {"empty list", Continuous(json::array(), WEEK_FROM, WEEK_TO), "STD_INF_OK",
         {{"datapoints_per_measurement", json::array()}}},
        {"missing start_date",
         Invoke(CONTINUOUS, {{"measurement_id", {"site.gw.m1.IA"}}, {"end_date", WEEK_TO}, {"time_zone", "UTC"}}),
         "STD_ERR_SERVICE_ARGUMENT_ERROR", nullptr},
        {"future start", Continuous({"site.gw.m1.IA"}, future, "2099-01-01T00:00:00"), "APP_ERR_FUTURE_DATE",
         nullptr},
        {"integrated id in a continuous query", Continuous({"site.gw.m1.IA", "site.gw.e1.WHr"}, WEEK_FROM, WEEK_TO),
         "STD_ERR_INVALID_OBJECT_VALUE", nullptr},
        {"continuous id in an integrated query",
         Integrated({"site.gw.e1.WHr", "site.gw.m1.IA"}, "2025-03-29T00:00:00", "2025-04-01T00:00:00", "Day"),
         "STD_ERR_INVALID_OBJECT_VALUE", nullptr},
        {"empty interval", Integrated({"site.gw.e1.WHr"}, "2025-03-29T00:00:00", "2025-04-01T00:00:00", ""),
         "STD_ERR_INVALID_OBJECT_VALUE", nullptr},
        {"a window of days reaching decades ahead is not fetched",
         Continuous({"site.gw.m1.IA"}, WEEK_FROM, "2099-01-01T00:00:00"), "APP_ERR_UNSUPPORTED_NODE",
         {{"datapoints_per_measurement", {{{"datapoints", json::array()}, {"measurement_id", "site.gw.m1.IA"}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.value("status", ""), c.status) << c.reply.dump();
        // A refused request returns nothing, even for the valid id in a mixed list. The window
        // that reaches too far is different: it has an exception and also a return that lists the
        // id with no points.
        if (c.expectedReturn.is_null()) {
            EXPECT_FALSE(c.reply.contains("return")) << c.reply.dump();
        } else {
            EXPECT_EQ(c.reply["return"], c.expectedReturn);
        }
        if (c.status != "STD_INF_OK") {
            EXPECT_EQ(c.reply["exception"], template_exception);
        }
    }
}

// One measurement with coarser rows sets the status of the whole reply, while the other is still
// answered in full.
TEST_F(DataQueryEndToEnd, WindowKeptOnlyAtACoarserStepAnswersItsDataWithIncompatibleSamplingPeriod)
{
    const json reply = Continuous({"site.gw.m2.W", "site.gw.m3.IA"}, WEEK_FROM, WEEK_TO);
    ASSERT_EQ(reply.value("status", ""), "APP_INF_INCOMPATIBLE_SAMPLING_PERIOD") << reply.dump().substr(0, 500);
    const json& answers = reply["return"]["datapoints_per_measurement"];
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["datapoints"].size(), 2016u);
    // Five-minute buckets from hour rows: each bucket holds the hour that ends inside it, if any.
    const json& hourly = answers[1]["datapoints"];
    ASSERT_EQ(hourly.size(), 2016u);
    for (std::size_t i = 0; i < 24; ++i) {
        // Bucket i covers the 300 s up to (i + 1) * 300, so the hour row that ends at 3600 s falls
        // in i = 11 and the next one in i = 23. The buckets between have no row end and answer the
        // text NaN.
        EXPECT_EQ(hourly[i]["value"], i % 12 == 11 ? json(7.0) : json("NaN")) << i;
    }
}

}  // namespace
