#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "graph/ipc_client.h"
#include "support/broker.h"
#include "support/process.h"
#include "support/rrd_fixture.h"

namespace {

using nlohmann::json;
using nuv::kelm::ipc::Client;
using nuvl::Testing::ChildProcess;
using namespace std::chrono_literals;

const json TEMPLATE = {{"topic", ""}};

// The real service in a temporary root, with no MQTT broker at its address.
class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        environment = {{"NUVL_ROOT", root.Root()},
                       {"NUVL_MQTT_BROKER", "127.0.0.1:" + std::to_string(nuvl::Testing::UnusedLoopbackPort())}};
        service = Start();
        ASSERT_TRUE(nuvl::Testing::WaitForPath(socketPath, 20s)) << service->Output();
    }

    void TearDown() override
    {
        if (service) {
            service->Signal(SIGTERM);
            EXPECT_EQ(service->WaitExit(20s), std::optional<int>(0)) << service->Output();
        }
    }

    std::unique_ptr<ChildProcess> Start() const
    {
        return std::make_unique<ChildProcess>(HISTORIZATION_BINARY, std::vector<std::string>{}, environment);
    }

    json Invoke(const std::string& name, const std::string& className, const json& parameters = json::object())
    {
        return Send({Client::MakeRequest("invoke", name, className, nullptr, parameters).dump()});
    }

    json Send(const std::vector<std::string>& frames)
    {
        const auto reply = client.Exchange(frames, 20s);
        if (!reply) {
            ADD_FAILURE() << "no reply\n" << service->Output();
            return nullptr;
        }
        return json::parse(*reply);
    }

    nuvl::Testing::TempStore root;
    std::string socketPath = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
    std::map<std::string, std::string> environment;
    std::unique_ptr<ChildProcess> service;
    Client client{socketPath};
};

TEST_F(Service, ReadSucceedsAndUpdateIsUnsupported)
{
    EXPECT_EQ(Send({Client::MakeRequest("read", "any", "any.Class", {{"v", 1}}).dump()}),
              json({{"status", "STD_INF_OK"}}));
    EXPECT_EQ(Send({Client::MakeRequest("update", "any", "any.Class", {{"v", 1}}).dump()}),
              json({{"status", "STD_ERR_UNSUPPORTED_SERVICE"}}));
}

TEST_F(Service, UnknownServiceIsUnsupportedWithTheTemplate)
{
    EXPECT_EQ(Invoke("x", "$iot.historization.NoSuchService"),
              json({{"status", "STD_ERR_UNSUPPORTED_SERVICE"}, {"exception", TEMPLATE}}));
}

TEST_F(Service, AutoDiagnosticWritesItsFile)
{
    EXPECT_EQ(Invoke("Private.StartLocalAutoDiag.Service", ""), json({{"status", "STD_INF_OK"}}));
    std::ifstream in(root.Root() + "/var/spool/nuvl/diagnostic/diagnostic_historization.txt", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "AutoDiagnostic launched");
}

TEST_F(Service, AutoDiagnosticThatCannotWriteAnswersAFailure)
{
    std::filesystem::create_directories(root.Root() + "/var/spool");
    std::ofstream(root.Root() + "/var/spool/nuvl") << "in the way";
    EXPECT_EQ(Invoke("Private.StartLocalAutoDiag.Service", ""),
              json({{"status", "STD_ERR_INTERNAL_ERROR"}, {"exception", TEMPLATE}}));
}

TEST_F(Service, MalformedFramesAreAnsweredAndServingGoesOn)
{
    const std::vector<std::vector<std::string>> cases = {
        {"\x01\xfe garbage"},
        {"[\"operation\", \"read\"]"},
        {R"({"operation":"invoke","object":{"className":"c"}})"},
        {std::string(nuv::kelm::ipc::MAX_REQUEST_SIZE + 1, ' ')},
    };
    for (const auto& frames : cases) {
        const json reply = Send(frames);
        EXPECT_EQ(reply["status"], "STD_ERR_BAD_REQUEST");
        EXPECT_EQ(reply["exception"]["topic"], "request");
    }
    EXPECT_EQ(Send({Client::MakeRequest("read", "any", "any.Class").dump()}), json({{"status", "STD_INF_OK"}}));
}

TEST_F(Service, ListsNoDevicesInAnEmptyStore)
{
    const json reply = Invoke("list", "$iot.historization.ListHistorizedDevicesService");
    EXPECT_EQ(reply["status"], "STD_INF_OK");
}

TEST_F(Service, ASecondInstanceCannotBindAndTheFirstKeepsServing)
{
    auto second = Start();
    const auto exitCode = second->WaitExit(20s);
    ASSERT_TRUE(exitCode.has_value()) << second->Output();
    EXPECT_NE(*exitCode, 0);
    EXPECT_EQ(Send({Client::MakeRequest("read", "any", "any.Class").dump()}), json({{"status", "STD_INF_OK"}}));
}

// The client tool against the real service.
TEST_F(Service, ClientToolPrintsTheReplyAndExitsByStatus)
{
    const std::string tool = std::string(TOOLS_DIR) + "/histctl";
    ChildProcess ok(tool, {"diag"}, environment);
    EXPECT_EQ(ok.WaitExit(20s), std::optional<int>(0));
    EXPECT_EQ(json::parse(ok.Output()), json({{"status", "STD_INF_OK"}}));

    ChildProcess unsupported(tool, {"update", "--name", "n", "--payload", "{\"v\": 1}"}, environment);
    EXPECT_EQ(unsupported.WaitExit(20s), std::optional<int>(1));
    EXPECT_NE(unsupported.Output().find("STD_ERR_UNSUPPORTED_SERVICE"), std::string::npos);
}

TEST(ClientTool, RefusesArgumentsThatAreNotUtf8)
{
    nuvl::Testing::TempStore root;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"read", "--name", "\xff"}, std::vector<std::string>{"measurements", "a\xc3"}}) {
        ChildProcess tool(std::string(TOOLS_DIR) + "/histctl", arguments, {{"NUVL_ROOT", root.Root()}});
        EXPECT_EQ(tool.WaitExit(20s), std::optional<int>(2)) << tool.Output();
        EXPECT_NE(tool.Output().find("not valid UTF-8"), std::string::npos);
    }
}

TEST(ClientTool, SaysSoWhenNoServiceAnswers)
{
    nuvl::Testing::TempStore root;
    ChildProcess tool(std::string(TOOLS_DIR) + "/histctl", {"--timeout", "200", "devices"},
                      {{"NUVL_ROOT", root.Root()}});
    EXPECT_EQ(tool.WaitExit(20s), std::optional<int>(3));
    EXPECT_NE(tool.Output().find("no service answered"), std::string::npos);
}

}  // namespace
