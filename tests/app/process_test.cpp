// The real service binary: start, stop signals, exit codes, log level and the health report.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graph/ipc_client.h"
#include "support/bounds.h"
#include "support/broker.h"
#include "support/process.h"
#include "support/rrd_fixture.h"

namespace {

using nuvl::Testing::Broker;
using nuvl::Testing::ChildProcess;
using nuvl::Testing::Subscriber;
using nuvl::Testing::TempStore;

// Generous bounds: they only keep a broken service from hanging the suite.
using nuvl::Testing::WAIT_BOUND;
// Unlike WAIT_BOUND, this one runs out on a passing run: that no message arrives can only be shown
// by waiting, so its length adds to the time of each stop case.
constexpr std::chrono::milliseconds QUIET_BOUND{500};

const std::string HEALTH_TOPIC = "mqtt/health/VerdanExtensionHistorization";
// Compared with the payload as exact text, so the order of the keys and the lack of spaces count
// too.
const std::string FAILURE_DOCUMENT = R"({"client":"VerdanExtensionHistorization","subState":4})";
const std::string CREATE_LINE = ">>>>>>>>>> Create application com.ostrel.extension.historization";

std::string UnreachableBroker()
{
    return "127.0.0.1:" + std::to_string(nuvl::Testing::UnusedLoopbackPort());
}

// Computed in the test process while the service computes its own, so both must come to the same
// path for Serves and the start-up waits to reach the child.
std::string SocketPath()
{
    return nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
}

// Hands the service its root, broker and log level through the environment, with the level as
// decimal text, so that args holds only what a test passes on the command line. The caller owns
// the process. The tests declare the store before it, so the store's directory is destroyed after
// the child object that uses it.
std::unique_ptr<ChildProcess> StartService(const TempStore& store, const std::string& broker, int level,
                                           const std::vector<std::string>& args = {})
{
    return std::make_unique<ChildProcess>(
        HISTORIZATION_BINARY, args,
        std::map<std::string, std::string>{{"NUVL_ROOT", store.Root()},
                                           {"NUVL_MQTT_BROKER", broker},
                                           {"NUVL_LOG_LEVEL", std::to_string(level)}});
}

// Running and serving: the socket answers a request.
bool Serves()
{
    nuv::kelm::ipc::Client client(SocketPath());
    // The names are made up and no particular status is expected: an error answer shows a serving
    // process as well as a success does.
    const auto reply = client.Request(nuv::kelm::ipc::Client::MakeRequest("read", "x", "y"), WAIT_BOUND);
    // The reply is tested before it is dereferenced, so a request without an answer gives false
    // and not a crash.
    return reply && reply->is_object() && reply->contains("status");
}

struct StopCase {
    std::vector<std::string> args;
    int signal;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StopCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const StopCase& value, std::ostream* out)
{
    *out << testing::PrintToString(value.args) << " signal " << value.signal;
}

class StopSignals : public testing::TestWithParam<StopCase> {};

// Runs the service once per case, with and without arguments it has no use for, and expects the
// same proper end for SIGTERM and SIGINT.
TEST_P(StopSignals, AProperRunEndsWithCodeZeroAndPublishesNothing)
{
    TempStore store;
    Broker broker;
    ASSERT_TRUE(broker.Running());
    // Subscribed before the service starts, so that a message published at any point of the run
    // would be seen.
    Subscriber subscriber(broker.Address(), "mqtt/health/#");
    ASSERT_TRUE(subscriber.Subscribed());

    auto service = StartService(store, broker.Address(), 7, GetParam().args);
    ASSERT_TRUE(service->WaitForOutput("Start-up sequence complete, status=SUCCESS(0)", WAIT_BOUND))
        << service->Output();
    EXPECT_TRUE(Serves());
    ASSERT_TRUE(service->Signal(GetParam().signal));
    EXPECT_EQ(service->WaitExit(WAIT_BOUND), 0) << service->Output();

    // Taken after the exit, when the lines of the stop sequence have been written.
    const std::string output = service->Output();
    EXPECT_NE(output.find("__Stop: Exit application properly"), std::string::npos) << output;
    EXPECT_NE(output.find("<<<<<<<<<< Application 'com.ostrel.extension.historization' is EXITING"),
              std::string::npos);
    EXPECT_EQ(output.find("Exit application with failure"), std::string::npos);
    EXPECT_TRUE(subscriber.WaitForMessages(1, QUIET_BOUND).empty());
    // The health client did connect under its own name, and said goodbye.
    EXPECT_TRUE(broker.WaitForLog("as VerdanExtensionHistorization", WAIT_BOUND)) << broker.Log();
    EXPECT_TRUE(broker.WaitForLog("Client VerdanExtensionHistorization disconnected.", WAIT_BOUND)) << broker.Log();
}

INSTANTIATE_TEST_SUITE_P(Process, StopSignals,
                         testing::Values(StopCase{{}, SIGTERM}, StopCase{{}, SIGINT},
                                         StopCase{{"--help", "extra", "-v"}, SIGTERM},
                                         StopCase{{"x"}, SIGINT}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             // GoogleTest wants names that are unique and made of letters, digits
                             // and underscores, so the arguments appear only by their number: the
                             // case with "--help" and SIGTERM becomes 3Arguments_Signal15. Two
                             // cases with the same count and signal would collide.
                             return std::to_string(info.param.args.size()) + "Arguments_Signal" +
                                    std::to_string(info.param.signal);
                         });

TEST(Process, StopSignalsDuringStartUpEndAProperRun)
{
    TempStore store;
    // Nothing answers, so start-up lingers in the health client's connection attempt.
    nuvl::Testing::UnresponsiveBroker broker(nuvl::Testing::UnresponsiveBroker::Kind::Silent);
    ASSERT_TRUE(broker.Listening());
    auto service = StartService(store, broker.Address(), 7);
    // Logged once the stop signal is registered, before the bus component's thread exists.
    ASSERT_TRUE(service->WaitForOutput("__Start: Start Components", WAIT_BOUND)) << service->Output();
    ASSERT_TRUE(service->Signal(SIGTERM));
    // The second, different signal comes while the first may still be in handling. It must neither
    // kill the process by its default action nor change the exit code.
    ASSERT_TRUE(service->Signal(SIGINT));
    EXPECT_EQ(service->WaitExit(WAIT_BOUND), 0) << service->Output();
    EXPECT_NE(service->Output().find("__Stop: Exit application properly"), std::string::npos) << service->Output();
}

class CreateLine : public testing::TestWithParam<int> {};

// Tries both sides of the threshold: the line must be missing at level 4 and present at level 5,
// in runs that are otherwise alike.
TEST_P(CreateLine, IsWrittenFromLevelFiveOnly)
{
    TempStore store;
    auto service = StartService(store, UnreachableBroker(), GetParam());
    // Waits on the socket and not on an output line, because what gets written depends on the
    // level under test.
    ASSERT_TRUE(nuvl::Testing::WaitUntilServing(*service, SocketPath())) << service->Output();
    ASSERT_TRUE(Serves());
    ASSERT_TRUE(service->Signal(SIGTERM));
    ASSERT_EQ(service->WaitExit(WAIT_BOUND), 0) << service->Output();
    // The tag in front and the line break behind make this match the end of a whole log line, not
    // a longer text that happens to contain it.
    const bool present = service->Output().find("[Application] " + CREATE_LINE + "\n") != std::string::npos;
    EXPECT_EQ(present, GetParam() >= 5) << service->Output();
}

INSTANTIATE_TEST_SUITE_P(Levels, CreateLine, testing::Values(4, 5), testing::PrintToStringParamName());

TEST(Process, AFailedRunPublishesHealthStateFourAndExitsWithTheFailureCode)
{
    TempStore store;
    Broker broker;
    ASSERT_TRUE(broker.Running());
    auto first = StartService(store, broker.Address(), 5);
    ASSERT_TRUE(nuvl::Testing::WaitUntilServing(*first, SocketPath())) << first->Output();
    ASSERT_TRUE(Serves());

    // A second instance on the same root cannot have the socket: its start fails.
    auto second = StartService(store, broker.Address(), 5);
    EXPECT_EQ(second->WaitExit(WAIT_BOUND), 1) << second->Output();
    EXPECT_NE(second->Output().find("Failed to start components, status="), std::string::npos) << second->Output();
    EXPECT_NE(second->Output().find("__Stop: Exit application with failure"), std::string::npos);

    // Connects only after the second instance has exited. The message can therefore reach it only
    // because the broker kept it, which is also why the retained flag is set on delivery.
    Subscriber subscriber(broker.Address(), "mqtt/health/#");
    ASSERT_TRUE(subscriber.Subscribed());
    const auto messages = subscriber.WaitForMessages(1, WAIT_BOUND);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, HEALTH_TOPIC);
    EXPECT_EQ(messages[0].payload, FAILURE_DOCUMENT);
    EXPECT_TRUE(messages[0].retained);
    EXPECT_EQ(messages[0].qos, 1);

    // The first instance was not disturbed.
    EXPECT_TRUE(Serves());
    ASSERT_TRUE(first->Signal(SIGTERM));
    EXPECT_EQ(first->WaitExit(WAIT_BOUND), 0) << first->Output();
}

// Refuses stands for a port without a listener. The other two select the kind of an
// UnresponsiveBroker, which does listen.
enum class Unreachable { Refuses, Silent, DropsConnections };

class UnreachableBrokers : public testing::TestWithParam<Unreachable> {};

// With no usable broker the outcomes stay those of a working one: the first instance serves and
// ends with 0, the second fails with 1.
TEST_P(UnreachableBrokers, CostOnlyThePublication)
{
    TempStore store;
    // Declared before the services so that it outlives them. It stays null for Refuses, where the
    // address of the unused port is kept.
    std::unique_ptr<nuvl::Testing::UnresponsiveBroker> unresponsive;
    std::string broker = UnreachableBroker();
    if (GetParam() != Unreachable::Refuses) {
        unresponsive = std::make_unique<nuvl::Testing::UnresponsiveBroker>(
            GetParam() == Unreachable::Silent ? nuvl::Testing::UnresponsiveBroker::Kind::Silent
                                              : nuvl::Testing::UnresponsiveBroker::Kind::DropsConnections);
        ASSERT_TRUE(unresponsive->Listening());
        broker = unresponsive->Address();
    }
    auto service = StartService(store, broker, 5);
    ASSERT_TRUE(nuvl::Testing::WaitUntilServing(*service, SocketPath())) << service->Output();
    EXPECT_TRUE(Serves());

    // A failed run tries to report; it still ends.
    auto second = StartService(store, broker, 5);
    // The bound also covers the attempt to report, so a publication that waited forever on a
    // silent broker would fail here.
    EXPECT_EQ(second->WaitExit(WAIT_BOUND), 1) << second->Output();

    EXPECT_TRUE(Serves());
    ASSERT_TRUE(service->Signal(SIGTERM));
    EXPECT_EQ(service->WaitExit(WAIT_BOUND), 0) << service->Output();
}

INSTANTIATE_TEST_SUITE_P(Process, UnreachableBrokers,
                         testing::Values(Unreachable::Refuses, Unreachable::Silent, Unreachable::DropsConnections),
                         [](const testing::TestParamInfo<Unreachable>& info) {
                             switch (info.param) {
                             case Unreachable::Refuses: return std::string("Refuses");
                             case Unreachable::Silent: return std::string("Silent");
                             // Serves DropsConnections and gives the lambda a return on every
                             // path. A new enumerator would fall in here too and produce a
                             // duplicate test name.
                             default: return std::string("DropsConnections");
                             }
                         });

}  // namespace
