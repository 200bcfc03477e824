// The query handler's statuses for the outcomes that only a failing store can produce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/root_logger.h"
#include "graph/kelm_object.h"
#include "services/query/handler.h"
#include "support/fake_database.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using nuvl::Log::RootLogger;
using nuvl::VerdanExtensionHistorization::VerdanService::Query::Handler;

// The ids stand in the order b, a, while the tests expect the answer for a first, so the order of
// the answers can't be read off this list.
const json REQUEST = {{"measurement_id", {"s.g.b.IA", "s.g.a.IA"}},
                      {"start_date", "2025-06-10T00:00:00"},
                      {"end_date", "2025-06-11T00:00:00"},
                      {"time_zone", "UTC"}};

class QueryHandler : public ::testing::Test {
protected:
    nuvl::Testing::LogCapture log{6};
};

TEST_F(QueryHandler, LastFailingMeasurementDecidesTheStatusAndEveryEntryStays)
{
    // first is the fetch code set for s.g.a.IA and second the one for s.g.b.IA, which is answer
    // order and not request order.
    struct Case {
        nuv::kelm::StatusCode first;
        nuv::kelm::StatusCode second;
        const std::string* status;
    };
    // A later failure replaces an earlier one, but a later success doesn't clear it: FETCH_FAILED
    // then 0 still gives APP_ERR_UNSUPPORTED_NODE, and FETCH_FAILED then 79 gives the status for
    // 79. The third row swaps that pair to show that position decides, not which code it is.
    const std::vector<Case> cases = {
        {nuv::kelm::Code::FETCH_FAILED, 0, &nuv::kelm::VerdanKELMStatus::APP_ERR_UNSUPPORTED_NODE},
        {nuv::kelm::Code::FETCH_FAILED, 79, &nuv::kelm::VerdanKELMStatus::APP_INF_INCOMPATIBLE_SAMPLING_PERIOD},
        {79, nuv::kelm::Code::FETCH_FAILED, &nuv::kelm::VerdanKELMStatus::APP_ERR_UNSUPPORTED_NODE},
        {0, 0, &nuv::kelm::VerdanKELMStatus::STD_INF_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        nuvl::Testing::FakeDatabase database;
        database.sources["s.g.a.IA"].fetchCode = c.first;
        database.sources["s.g.b.IA"].fetchCode = c.second;
        nuvl::TimeSeriesDatabase::DataPoint point;
        // 1749513600 is 2025-06-10T00:00:00Z, the start of the requested window, so the point
        // comes back below with that date.
        point.timestamp.seconds = 1749513600;
        point.value = 2.5;
        point.good = true;
        database.sources["s.g.b.IA"].points = {point};
        Handler handler(database);
        nuv::kelm::VerdanKELMServiceResult result = handler.OnInvokeContinuousDataQueryService(
            nuv::kelm::VerdanKELMObject("query", "$iot.historization.ContinuousDataQueryService"),
            nuv::kelm::VerdanKELMInvokeParameters(REQUEST));
        EXPECT_EQ(result.status.Text(), *c.status);
        const json& answers = result.returnValue.payload["datapoints_per_measurement"];
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0]["measurement_id"], "s.g.a.IA");
        if (c.first == nuv::kelm::Code::FETCH_FAILED) {
            EXPECT_EQ(answers[0]["datapoints"], json::array());
        }
        EXPECT_EQ(answers[1]["measurement_id"], "s.g.b.IA");
        // Code 79 still delivers its points: in the second row the status speaks of 79, yet the
        // value 2.5 is in the answer.
        if (c.second != nuv::kelm::Code::FETCH_FAILED) {
            EXPECT_EQ(answers[1]["datapoints"],
                      json::parse(R"([{"timestamp": "2025-06-10T00:00:00+00:00", "value": 2.5}])"));
        }
        EXPECT_EQ(result.exception.payload, json({{"topic", ""}}));
        EXPECT_EQ(result.contentType, 0);
    }
}

TEST_F(QueryHandler, StoreFailureWhileBuildingIsAnInternalErrorWithoutAnswer)
{
    nuvl::Testing::FakeDatabase database;
    database.sources["s.g.a.IA"].firstTimestampCode = nuv::kelm::Code::UNREADABLE_FILE;
    // The bare lookup inserts a default source, so s.g.b.IA exists and only s.g.a.IA has a failure
    // set.
    database.sources["s.g.b.IA"];
    Handler handler(database);
    nuv::kelm::VerdanKELMReturn returnValue;
    const nuv::kelm::VerdanKELMStatus status =
        handler.HandleContinuousDataQuery(nuv::kelm::VerdanKELMInvokeParameters(REQUEST), returnValue);
    EXPECT_EQ(status.Text(), nuv::kelm::VerdanKELMStatus::STD_ERR_INTERNAL_ERROR);
    // A failed build leaves the payload null, which differs from the list with empty entries that
    // failed fetches give.
    EXPECT_TRUE(returnValue.payload.is_null());
    EXPECT_EQ(database.calls->getNumericalDataSource, 0) << "nothing is fetched after a failed build";
}

TEST_F(QueryHandler, InvocationIsLoggedOnlyFromLevelSix)
{
    nuvl::Testing::FakeDatabase database;
    Handler handler(database);
    const nuv::kelm::VerdanKELMObject object("query", "$iot.historization.IntegratedDataQueryService",
                                             json{{"name", "é"}});
    const nuv::kelm::VerdanKELMInvokeParameters empty(json{{"measurement_id", json::array()}});
    RootLogger::GetInstance().SetLevel(5);
    // At level 5 the whole call must log nothing, not just leave out the invocation line. It runs
    // first because the capture keeps what it has taken, and lines from the level 6 call would
    // spoil the check.
    handler.OnInvokeIntegratedDataQueryService(object, empty);
    EXPECT_TRUE(log.Lines().empty());

    RootLogger::GetInstance().SetLevel(6);
    const nuv::kelm::VerdanKELMServiceResult result = handler.OnInvokeIntegratedDataQueryService(object, empty);
    // An empty id list is a valid query: with no dates in the parameters and no source in the
    // database it still gives an OK status and an empty list.
    EXPECT_EQ(result.status.Text(), nuv::kelm::VerdanKELMStatus::STD_INF_OK);
    EXPECT_EQ(result.returnValue.payload, json({{"datapoints_per_measurement", json::array()}}));
    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().first, 6);
    // The logged text is the object's data, not the invoke parameters, and the é stays as it is
    // instead of being escaped.
    EXPECT_EQ(lines.front().second, nuvl::Testing::LogCapture::Head("Query::Handler") +
                                        "OnInvokeIntegratedDataQueryService: Invoke data '{\"name\":\"é\"}'");
}

}  // namespace
