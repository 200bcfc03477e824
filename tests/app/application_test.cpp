// The application's hooks driven through the lifecycle, with the real platform underneath: the
// socket, the stop signal, the thread monitor and a real MQTT broker.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "dbus/component.h"
#include "graph/ipc_client.h"
#include "support/bounds.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/rrd_fixture.h"

namespace {

using nuv::kelm::StatusCode;
using nuvl::Testing::Broker;
using nuvl::Testing::LogCapture;
using nuvl::Testing::Subscriber;
using nuvl::VerdanExtensionHistorization::Application;
namespace Code = nuv::kelm::Code;

using nuvl::Testing::WAIT_BOUND;
// Connections sleeps through this whole span in each test that uses it, because it waits for
// something that must not come. It is therefore kept short, while WAIT_BOUND is for things that
// must come.
constexpr std::chrono::milliseconds QUIET_BOUND{300};
// Compared with the payload as plain text, so the order of the keys and the missing spaces count
// as much as the values.
const std::string FAILURE_DOCUMENT = R"({"client":"VerdanExtensionHistorization","subState":4})";

std::string Line(const std::string& text)
{
    return LogCapture::Head("Application") + text;
}

std::string Trace(const std::string& text)
{
    return LogCapture::TraceHead("Application") + text;
}

// The expected lines, each a level and the full text. A lower number is more urgent, and the lines
// at level 7 carry the trace head instead of the plain one. The tests compare whole lists of
// these, so order, level and wording must all match.
const LogCapture::Line CREATE{5, Line(">>>>>>>>>> Create application com.ostrel.extension.historization")};
const LogCapture::Line CONFIGURE{5, Line("__Configure: Configure Application")};
const LogCapture::Line INITIALIZE{5, Line("__Initialize: Initialize Components")};
const LogCapture::Line START{7, Trace("__Start: Start Components")};
const LogCapture::Line COMPLETE{7, Trace("Start-up sequence complete, status=" + nuv::kelm::ConvertStatusCodeToString(0))};
const LogCapture::Line JOIN{7, Trace("Join: Join components threads")};
const LogCapture::Line STOP{5, Line("__Stop: Stop application")};
const LogCapture::Line PROPER{5, Line("__Stop: Exit application properly")};
const LogCapture::Line FAILURE{3, Line("__Stop: Exit application with failure")};
const LogCapture::Line EXITING{5, Line("<<<<<<<<<< Application 'com.ostrel.extension.historization' is EXITING")};

// The status goes through the same converter as in COMPLETE, so a test can pass the very code that
// Start returned and tie the log line to it.
LogCapture::Line StartFailed(StatusCode status)
{
    return {3, Line("Failed to start components, status=" + nuv::kelm::ConvertStatusCodeToString(status))};
}

// Picks the lines by their tag, since the capture also holds what other components log. The order
// is kept, which lets the tests check the sequence of the hooks.
std::vector<LogCapture::Line> ApplicationLines(const LogCapture& capture)
{
    std::vector<LogCapture::Line> lines;
    for (const auto& line : capture.Lines()) {
        if (line.second.find("][Application]") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Lines of the given level or more urgent, in order.
std::vector<LogCapture::Line> AtLevel(std::vector<LogCapture::Line> lines, int level)
{
    std::erase_if(lines, [level](const LogCapture::Line& line) { return line.first > level; });
    return lines;
}

size_t CountConnections(const std::string& log)
{
    // Counts the broker's log entries that hold the client's name between spaces. Each search
    // begins one character past the last match; without that step it would find the same entry for
    // ever.
    size_t count = 0;
    for (auto at = log.find(" as VerdanExtensionHistorization "); at != std::string::npos;
         at = log.find(" as VerdanExtensionHistorization ", at + 1)) {
        ++count;
    }
    return count;
}

// Waits for the first connection in the broker's log, then a quiet spell, so that a second one
// would have shown up too.
size_t Connections(const Broker& broker)
{
    // The result of the wait is not looked at: if no connection comes, the count is 0 and the
    // caller's comparison with 1 fails, printing the log.
    broker.WaitForLog(" as VerdanExtensionHistorization ", WAIT_BOUND);
    std::this_thread::sleep_for(QUIET_BOUND);
    return CountConnections(broker.Log());
}

std::string SocketPath()
{
    return nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
}

// What each step returned. The statuses begin at -1, which marks a step that has not run yet.
struct Outcome {
    StatusCode configure = -1;
    StatusCode initialize = -1;
    StatusCode start = -1;
    StatusCode stop = -1;
    bool error = false;
};

// Drives the application as the entry function does. Once the service is up, whileRunning
// (run on a thread made after the stop signal was registered) ends it.
template <typename WhileRunning>
Outcome Drive(Application& application, WhileRunning whileRunning)
{
    Outcome run;
    // The statuses are recorded but not acted on: a failed step does not end the sequence, so Stop
    // and HasError are also reached after a failed start.
    run.configure = application.Configure();
    run.initialize = application.Initialize();
    std::atomic<bool> started{false};
    // Start blocks while the service runs, so whatever ends the run has to come from another
    // thread. The second look at started covers a server that answered although Start has since
    // returned, as can happen when the bus fails after the server is up.
    std::thread helper([&] {
        // A start that fails never serves; stop looking once Start has returned.
        if (nuvl::Testing::WaitUntilServing(SocketPath(), [&] { return started.load(); }) && !started) {
            whileRunning();
        }
    });
    run.start = application.Start();
    // Must be set before the join: it is the cue for the helper to stop looking for a server that
    // will not come.
    started = true;
    helper.join();
    run.stop = application.Stop();
    run.error = application.HasError();
    return run;
}

class ApplicationLifecycle : public testing::Test {
protected:
    void SetUp() override
    {
        // A member initialiser cannot hold an ASSERT, so the result of Register is kept and
        // checked here. A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(stopSignalBlocked);
        ASSERT_TRUE(broker.Running());
    }

    // As in the service, before any thread exists (the broker's and subscriber's included), so
    // that every thread of the test inherits the blocked stop signal.
    bool stopSignalBlocked = nuvl::Threading::StopSignal::Register() == Code::OK;
    nuvl::Testing::TempStore store;
    Broker broker;
    // Uses the address of broker, so it has to stay declared after it.
    nuvl::Testing::ScopedVariable brokerVariable{"NUVL_MQTT_BROKER", broker.Address()};
};

TEST_F(ApplicationLifecycle, AFailingServerStartSkipsTheBusButStillConnectsJoinsAndReports)
{
    // A file where the socket's directory should go: the server cannot bind.
    std::ofstream(store.Root() + "/run") << "not a directory";
    LogCapture capture(7);
    Outcome run;
    {
        // The application has a scope of its own so that it is destroyed before the capture is
        // read, and what it logs on the way out is included.
        Application application;
        run = Drive(application, [] {});
    }
    EXPECT_EQ(run.configure, Code::OK);
    EXPECT_EQ(run.initialize, Code::OK);
    // The exact code of a failed bind is left open. The expected log line below is built from the
    // returned value, so the two must still agree.
    EXPECT_NE(run.start, Code::OK);
    EXPECT_EQ(run.stop, 1);
    EXPECT_TRUE(run.error);
    EXPECT_EQ(ApplicationLines(capture), (std::vector<LogCapture::Line>{CREATE, CONFIGURE, INITIALIZE, START,
                                                                        StartFailed(run.start), JOIN, STOP, FAILURE,
                                                                        EXITING}));
    EXPECT_EQ(Connections(broker), 1u) << broker.Log();
    // This subscriber joins after the run is over. An MQTT broker hands a late subscriber only
    // retained messages, so the document must have been published as retained.
    Subscriber subscriber(broker.Address(), "mqtt/health/#");
    const auto messages = subscriber.WaitForMessages(1, WAIT_BOUND);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, FAILURE_DOCUMENT);
}

TEST_F(ApplicationLifecycle, AFailingBusStartIsReturnedAfterConnectingAndJoining)
{
    LogCapture capture(7);
    // Set before the application exists, and expected back from Start unchanged, while Stop
    // answers 1 whatever the code was.
    nuvl::DBusService::Component::FailNextStart(Code::THREAD_START_FAILED);
    Outcome run;
    {
        Application application;
        run = Drive(application, [] {});
    }
    EXPECT_EQ(run.start, Code::THREAD_START_FAILED);
    EXPECT_EQ(run.stop, 1);
    EXPECT_TRUE(run.error);
    EXPECT_EQ(ApplicationLines(capture),
              (std::vector<LogCapture::Line>{CREATE, CONFIGURE, INITIALIZE, START,
                                             StartFailed(Code::THREAD_START_FAILED), JOIN, STOP, FAILURE, EXITING}));
    EXPECT_EQ(Connections(broker), 1u) << broker.Log();
    Subscriber subscriber(broker.Address(), "mqtt/health/#");
    const auto messages = subscriber.WaitForMessages(1, WAIT_BOUND);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, FAILURE_DOCUMENT);
}

// The parameter is the log level, so the same run is checked with different amounts of logging.
class ProperRun : public ApplicationLifecycle, public testing::WithParamInterface<int> {};

TEST_P(ProperRun, TheStopSignalEndsARunThatReportsNothing)
{
    const int level = GetParam();
    // Subscribed before the run, unlike in the failure tests, so that a message published without
    // being retained would be seen too. Without the check that follows, silence would prove
    // nothing.
    Subscriber subscriber(broker.Address(), "mqtt/health/#");
    ASSERT_TRUE(subscriber.Subscribed());
    LogCapture capture(static_cast<nuvl::Log::KelmLogLevel>(level));
    Outcome run;
    {
        Application application;
        // Every thread has the stop signal blocked by now, so only the bus component takes it.
        run = Drive(application, [] { kill(getpid(), SIGTERM); });
    }
    EXPECT_EQ(run.configure, Code::OK);
    EXPECT_EQ(run.initialize, Code::OK);
    EXPECT_EQ(run.start, Code::OK);
    EXPECT_EQ(run.stop, Code::OK);
    EXPECT_FALSE(run.error);
    const std::vector<LogCapture::Line> all{CREATE, CONFIGURE, INITIALIZE, START, COMPLETE,
                                            JOIN,   STOP,      PROPER,     EXITING};
    EXPECT_EQ(ApplicationLines(capture), AtLevel(all, level));
    EXPECT_EQ(Connections(broker), 1u) << broker.Log();
    EXPECT_TRUE(subscriber.WaitForMessages(1, QUIET_BOUND).empty());
}

// Level 0 leaves none of the nine lines, 6 drops the three at level 7 (START, COMPLETE and JOIN)
// and leaves six, and 7 keeps them all.
INSTANTIATE_TEST_SUITE_P(Levels, ProperRun, testing::Values(0, 6, 7), testing::PrintToStringParamName());

TEST_F(ApplicationLifecycle, AFailedPlatformThreadEndsTheRunAsAFailure)
{
    // At level 5 the lines START, COMPLETE and JOIN, all at 7, are not captured, which is why the
    // expected list lacks them.
    LogCapture capture(5);
    Outcome run;
    {
        Application application;
        run = Drive(application, [] {
            // The failure is reported while the service is already up, so Start still returns OK
            // and only Stop and HasError tell of it.
            nuvl::Threading::CurrentMonitor()->ReportFailure("server", Code::INTERNAL_FAILURE);
        });
    }
    EXPECT_EQ(run.start, Code::OK);
    EXPECT_EQ(run.stop, 1);
    EXPECT_TRUE(run.error);
    EXPECT_EQ(ApplicationLines(capture),
              (std::vector<LogCapture::Line>{CREATE, CONFIGURE, INITIALIZE, STOP, FAILURE, EXITING}));
    Subscriber subscriber(broker.Address(), "mqtt/health/#");
    const auto messages = subscriber.WaitForMessages(1, WAIT_BOUND);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, FAILURE_DOCUMENT);
}

}  // namespace
