/*
 * Checks how the request handler picks a service from the object's name and class name, what it
 * answers to reads and updates, and what it logs at level 6. The fixture wires the real query,
 * listing and diagnostic classes to a store in a temporary root, and most tests call the handler
 * directly and compare whole answer documents. The diagnostic file below that root serves as
 * evidence of whether the diagnostic ran. The last test goes through the request text and
 * AnswerRequest instead, to check that nothing the store keeps afterwards occupies the block pool.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/auto_diagnostic.h"
#include "app/request_handler.h"
#include "core/block_pool.h"
#include "database/manager.h"
#include "graph/graph_services.h"
#include "graph/ipc_client.h"
#include "graph/request_answer.h"
#include "services/list/handler.h"
#include "services/list/service.h"
#include "services/query/handler.h"
#include "services/query/names.h"
#include "support/log_capture.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"
#include "timeseries/rrd_database.h"

namespace {

using nlohmann::json;
using nuv::kelm::VerdanKELMInvokeParameters;
using nuv::kelm::VerdanKELMObject;
using nuv::kelm::VerdanKELMServiceResult;
using nuv::kelm::VerdanKELMStatus;
using nuvl::Testing::LogCapture;
namespace App = nuvl::VerdanExtensionHistorization;
namespace Names = nuvl::VerdanExtensionHistorization::VerdanService::Query;

const std::string AUTO_DIAGNOSTIC = "Private.StartLocalAutoDiag.Service";
// The exception document expected beside the status, both for an unknown service and for a
// diagnostic that failed.
const json TEMPLATE = {{"topic", ""}};

// The request handler on the real query and listing classes over an empty store in a temporary root.
class Dispatch : public ::testing::Test, protected nuvl::Testing::StoreDatabase {
protected:
    std::string DiagnosticFile() const
    {
        return store.Root() + "/var/spool/nuvl/diagnostic/diagnostic_historization.txt";
    }

    // Returns the messages of exactly this level, not of the levels below or above, in the order
    // they were captured.
    std::vector<std::string> LinesAt(nuvl::Log::KelmLogLevel level) const
    {
        std::vector<std::string> lines;
        for (const auto& [lineLevel, line] : capture.Lines()) {
            if (lineLevel == level) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Members are initialised in the order of declaration, and each takes the ones above it: the
    // manager feeds the listing service, that one its handler, and the request handler takes all
    // three entry objects. Keep this order when adding one; the database comes from the base class
    // and exists before them.
    App::VerdanService::Query::Handler queryHandler{database};
    App::Database::Manager manager{database};
    App::VerdanService::ListHistorizedEntities::Service listingService{manager};
    App::VerdanService::ListHistorizedEntities::Handler listingHandler{listingService};
    App::AutoDiagnostic::Service autoDiagnostic;
    App::VerdanExtension::Handler handler{autoDiagnostic, queryHandler, listingHandler};
    // Declared last, so nothing logged while the members above are built is captured. The test
    // that reads lines by index from 0 depends on this.
    LogCapture capture{6};
};

// A missing file gives an empty string and no exception, so a comparison with the expected text
// fails in the ordinary way.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Calls each entry directly, then through the handler with the same object and parameters, and
// compares the two documents. No expected answer is spelled out, so the test stays valid when the
// services change what they answer.
TEST_F(Dispatch, EachServiceNameReachesItsEntryAndTheEntryAnswerIsCopied)
{
    using Entry = std::function<VerdanKELMServiceResult(const VerdanKELMObject&, const VerdanKELMInvokeParameters&)>;
    const std::vector<std::pair<std::string, Entry>> services = {
        {Names::CONTINUOUS_DATA_QUERY_SERVICE,
         [this](const VerdanKELMObject& o, const VerdanKELMInvokeParameters& p) {
             return queryHandler.OnInvokeContinuousDataQueryService(o, p);
         }},
        {Names::INTEGRATED_DATA_QUERY_SERVICE,
         [this](const VerdanKELMObject& o, const VerdanKELMInvokeParameters& p) {
             return queryHandler.OnInvokeIntegratedDataQueryService(o, p);
         }},
        {Names::LIST_HISTORIZED_NUMERICAL_MEASUREMENTS_SERVICE,
         [this](const VerdanKELMObject& o, const VerdanKELMInvokeParameters& p) {
             return listingHandler.OnInvokeListMeasurementsService(o, p);
         }},
        {Names::LIST_HISTORIZED_DEVICES_SERVICE,
         [this](const VerdanKELMObject& o, const VerdanKELMInvokeParameters& p) {
             return listingHandler.OnInvokeListDevicesService(o, p);
         }},
    };
    // One document carries the keys of both kinds of service, with empty lists, so the same
    // parameters can go to all four entries.
    const VerdanKELMInvokeParameters parameters(json{{"device_ids", json::array()}, {"measurement_id", json::array()}});
    for (const auto& [className, entry] : services) {
        const VerdanKELMObject object("anything", className);
        auto expected = entry(object, parameters);
        auto answered = handler.OnInvoke(object, parameters);
        EXPECT_EQ(answered.ToJson(), expected.ToJson()) << className;
        // Equal documents alone would also be possible if the entry itself answered this status,
        // and would then not show that the class name was found.
        EXPECT_NE(answered.status.Text(), VerdanKELMStatus::STD_ERR_UNSUPPORTED_SERVICE) << className;
    }
}

// The second class name belongs to a real service, which shows that the object's name is looked at
// first.
TEST_F(Dispatch, AutoDiagnosticIsChosenByNameWhateverTheClass)
{
    for (const std::string& className : {std::string("Something.Else"), Names::CONTINUOUS_DATA_QUERY_SERVICE}) {
        // Removed before each round, so that the text read below was written by this call. In the
        // first round there is no file yet, which remove accepts without an error.
        std::filesystem::remove(DiagnosticFile());
        auto result = handler.OnInvoke(VerdanKELMObject(AUTO_DIAGNOSTIC, className), VerdanKELMInvokeParameters());
        EXPECT_EQ(result.ToJson(), json({{"status", "STD_INF_OK"}})) << className;
        EXPECT_EQ(ReadFile(DiagnosticFile()), "AutoDiagnostic launched");
    }
    const auto lines = LinesAt(6);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        LogCapture::Head("VerdanExtension::Handler") + "OnInvoke: Start local auto diagnostic service"),
              lines.end());
}

TEST_F(Dispatch, FailedAutoDiagnosticAnswersTheMappedStatusWithTheTemplate)
{
    // A file where the spool directories should be: nothing can be written below it.
    std::filesystem::create_directories(store.Root() + "/var/spool");
    // The temporary stream is closed at the end of the statement, so the blocking file is on disk
    // before the launch.
    std::ofstream(store.Root() + "/var/spool/nuvl") << "in the way";
    // Launched directly to learn the code, whatever it is. The handler's own launch meets the same
    // obstacle, and its answer must carry the status text mapped from that code.
    const auto code = autoDiagnostic.Launch();
    ASSERT_NE(code, 0);
    auto result = handler.OnInvoke(VerdanKELMObject(AUTO_DIAGNOSTIC, ""), VerdanKELMInvokeParameters());
    EXPECT_EQ(result.ToJson(),
              json({{"status", VerdanKELMStatus().FromStatusCode(code).Text()}, {"exception", TEMPLATE}}));
}

TEST_F(Dispatch, NearMissesAreNotTheirService)
{
    // A name close to the auto-diagnostic name leaves the choice to the class name.
    for (const std::string& name : {std::string("private.startlocalautodiag.service"), AUTO_DIAGNOSTIC + " "}) {
        auto result = handler.OnInvoke(VerdanKELMObject(name, "Unknown"), VerdanKELMInvokeParameters());
        EXPECT_EQ(result.status.Text(), VerdanKELMStatus::STD_ERR_UNSUPPORTED_SERVICE) << name;
        EXPECT_FALSE(std::filesystem::exists(DiagnosticFile()));
    }
    // A leading blank, a trailing blank, other letter case and no name at all: the class name has
    // to match exactly.
    for (const std::string& className :
         {" " + Names::LIST_HISTORIZED_DEVICES_SERVICE, Names::LIST_HISTORIZED_DEVICES_SERVICE + " ",
          std::string("$iot.historization.listhistorizeddevicesservice"), std::string()}) {
        // Drops the lines of the previous round, so that the last line below belongs to this call.
        capture.Clear();
        auto result = handler.OnInvoke(VerdanKELMObject("x", className), VerdanKELMInvokeParameters());
        EXPECT_EQ(result.ToJson(), json({{"status", "STD_ERR_UNSUPPORTED_SERVICE"}, {"exception", TEMPLATE}}))
            << className;
        const auto lines = LinesAt(6);
        // The last line is the one to check, since OnInvoke logs the object's data before it looks
        // for the service. The name stands in brackets as given, so blanks are visible and the
        // empty name reads "Cannot find service [] in historization".
        EXPECT_EQ(lines.back(), LogCapture::Head("VerdanExtension::Handler") + "OnInvoke: Cannot find service [" +
                                    className + "] in historization");
    }
}

// The second object carries names that OnInvoke would act on. Here they must have no effect, which
// the missing diagnostic file confirms at the end.
TEST_F(Dispatch, ReadsSucceedAndUpdatesAreUnsupportedWhateverTheObject)
{
    for (const auto& object : {VerdanKELMObject(), VerdanKELMObject(AUTO_DIAGNOSTIC, Names::CONTINUOUS_DATA_QUERY_SERVICE),
                               VerdanKELMObject("a", "b", json{{"value", 3}})}) {
        EXPECT_EQ(handler.OnRead(object).Text(), VerdanKELMStatus::STD_INF_OK);
        EXPECT_EQ(handler.OnReadForward(object).Text(), VerdanKELMStatus::STD_INF_OK);
        EXPECT_EQ(handler.OnUpdate(object).Text(), VerdanKELMStatus::STD_ERR_UNSUPPORTED_SERVICE);
    }
    EXPECT_FALSE(std::filesystem::exists(DiagnosticFile()));
}

TEST_F(Dispatch, LogsTheObjectDocumentOnOneLine)
{
    // The keys are given as b, a but expected as a, b, because the JSON library keeps object keys
    // sorted. The inner {1, 2} becomes an array since its first element is not a string.
    const VerdanKELMObject object("x", "Unknown", json{{"b", {1, 2}}, {"a", "é"}});
    handler.OnRead(object);
    handler.OnUpdate(object);
    handler.OnInvoke(object, VerdanKELMInvokeParameters());
    const std::string head = LogCapture::Head("VerdanExtension::Handler");
    const auto lines = LinesAt(6);
    // Three lines are needed for the indexes below. There may be more, as OnInvoke goes on to log
    // that it cannot find the service.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], head + "OnRead: Read data {\"a\":\"é\",\"b\":[1,2]}");
    EXPECT_EQ(lines[1], head + "OnUpdate: Update data {\"a\":\"é\",\"b\":[1,2]}");
    EXPECT_EQ(lines[2], head + "OnInvoke: Invoke data '{\"a\":\"é\",\"b\":[1,2]}'");
}

TEST_F(Dispatch, BelowLevelSixNothingIsLoggedOrSerialized)
{
    // A document that cannot be serialized shows whether serialization was attempted.
    const VerdanKELMObject object("x", "Unknown", json{{"bad", "\xff"}});
    // One below the level of these messages. The byte 0xff is not valid UTF-8, so dumping the
    // document throws, and the ordinary statuses below prove that no dump was tried.
    nuvl::Log::RootLogger::GetInstance().SetLevel(5);
    EXPECT_EQ(handler.OnRead(object).Text(), VerdanKELMStatus::STD_INF_OK);
    EXPECT_EQ(handler.OnUpdate(object).Text(), VerdanKELMStatus::STD_ERR_UNSUPPORTED_SERVICE);
    EXPECT_EQ(handler.OnInvoke(object, VerdanKELMInvokeParameters()).status.Text(),
              VerdanKELMStatus::STD_ERR_UNSUPPORTED_SERVICE);
    EXPECT_TRUE(capture.Lines().empty());

    // At level 6 the same document leaves the handler as the JSON library's exception.
    nuvl::Log::RootLogger::GetInstance().SetLevel(6);
    // The exception replaces the unsupported-service answer that the same call gave at level 5.
    EXPECT_THROW(handler.OnInvoke(object, VerdanKELMInvokeParameters()), json::type_error);
}

// What the store keeps between answers (its open files, what it found of their first samples, the
// zones it loaded) is made outside the block pool of the answer that first needs it: once that
// answer is gone, every page of the pool can go back to the system.
TEST_F(Dispatch, WhatTheStoreKeepsBetweenAnswersHoldsNoPageOfThePool)
{
    if (!nuvl::Memory::BlockPoolBuilt()) {
        GTEST_SKIP() << "this build leaves the pool out";
    }
    constexpr std::time_t START = 1748736000;  // 2025-06-01T00:00:00Z
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        nuvl::Testing::RrdSpec file;
        file.measurementId = "site1.gateway.meter" + std::to_string(i) + ".IA";
        // Two days at one sample per 300 seconds make about 576 samples for each of the three
        // files, with values from 0 to 96.
        file.samples = nuvl::Testing::MakeSamples(START, START + 2 * 86400, 300,
                                                  [](std::time_t t) { return static_cast<double>(t % 97); });
        store.Write(file);
        ids.push_back(file.measurementId);
    }
    nuv::kelm::VerdanExtension::Services services{nuv::kelm::VerdanConnectionSettings(13),
                                                  nuv::kelm::VerdanConnectionSettings(15), handler};
    // Three measurements and a named time zone make the store open files and load a zone, the very
    // things it keeps. The text is built before the pool is held, so it takes no block from it.
    const std::string request =
        nuv::kelm::ipc::Client::MakeRequest("invoke", "test", Names::CONTINUOUS_DATA_QUERY_SERVICE, nullptr,
                                            {{"measurement_id", ids},
                                             {"start_date", "2025-06-01T04:00:00"},
                                             {"end_date", "2025-06-02T04:00:00"},
                                             {"time_zone", "Asia/Kathmandu"}})
            .dump();
    nuvl::Memory::GiveBackFreePages();
    std::string reply;
    {
        const nuvl::Memory::BlockPoolScope pooled;
        // If the pool were held elsewhere, the answer would come from the heap and the final check
        // would pass without testing anything.
        ASSERT_TRUE(pooled.Holds());
        // The copy is still alive when the pool is measured, so this counts on a reply longer than
        // LARGEST_BLOCK, whose buffer comes from the heap. The answer object itself is a temporary
        // and is gone before the scope ends.
        reply = std::string(nuv::kelm::ipc::AnswerRequest(services, {request}).Text());
    }
    // Lines captured during the answer could sit in blocks of the pool and would keep their pages
    // from going back.
    capture.Clear();
    const json answer = json::parse(reply);
    ASSERT_EQ(answer["status"], "STD_INF_OK") << reply.substr(0, 300);
    // Together with the status, this makes sure that every file was really queried; a refused
    // request would leave little in the store to check.
    ASSERT_EQ(answer["return"]["datapoints_per_measurement"].size(), ids.size());
    nuvl::Memory::GiveBackFreePages();
    // Free pages have just gone back, so a remainder would mean that some page still contains a
    // live block, for instance one that belongs to an open file or a loaded zone.
    EXPECT_EQ(nuvl::Memory::PooledBytes(), 0u);
}

}  // namespace
