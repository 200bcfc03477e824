// The lifecycle base, the stop signal, the thread monitor and the bus component.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dbus/component.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/threading.h"

namespace {

using nuv::kelm::StatusCode;
namespace Code = nuv::kelm::Code;

// Implements the four hooks by noting the name of each call and answering a prepared code, so a
// test sees both the order of the hooks and what the public methods do with their results. The
// vector must hold four codes, because Hook indexes it without a bounds check.
class RecordingLifecycle : public nuvl::LifecycleInterface {
public:
    // Inside the parentheses, results means the parameter, which hides the member of the same
    // name.
    explicit RecordingLifecycle(std::vector<StatusCode> results) : results(std::move(results)) {}
    std::vector<std::string> calls;

protected:
    StatusCode __Configure() override { return Hook("__Configure", 0); }
    StatusCode __Initialize() override { return Hook("__Initialize", 1); }
    StatusCode __Start() override { return Hook("__Start", 2); }
    StatusCode __Stop() override { return Hook("__Stop", 3); }

private:
    StatusCode Hook(const char* name, size_t index)
    {
        calls.emplace_back(name);
        return results[index];
    }
    std::vector<StatusCode> results;
};

// Codes for configure, initialize, start and stop in that order, and whether HasError must be true
// after all four.
struct LifecycleCase {
    std::vector<StatusCode> results;
    bool error;
};

void PrintTo(const LifecycleCase& value, std::ostream* out)
{
    *out << testing::PrintToString(value.results) << (value.error ? " error" : " no error");
}

// A value-parameterized fixture without state: each case builds its own RecordingLifecycle.
class LifecycleResults : public testing::TestWithParam<LifecycleCase> {};

// A failing hook does not block the later ones, and a later success does not clear the error. With
// {0, 132, 0, 0}, Initialize answers 132, Start and Stop still run and answer 0, and HasError is
// true at the end. The code -1 shows that negative results count as failures too.
TEST_P(LifecycleResults, EveryHookRunsInOrderAndAnyFailureLeavesTheErrorSet)
{
    const auto& param = GetParam();
    RecordingLifecycle lifecycle(param.results);
    EXPECT_FALSE(lifecycle.HasError());
    EXPECT_EQ(lifecycle.Configure(), param.results[0]);
    EXPECT_EQ(lifecycle.Initialize(), param.results[1]);
    EXPECT_EQ(lifecycle.Start(), param.results[2]);
    EXPECT_EQ(lifecycle.Stop(), param.results[3]);
    EXPECT_EQ(lifecycle.calls, (std::vector<std::string>{"__Configure", "__Initialize", "__Start", "__Stop"}));
    EXPECT_EQ(lifecycle.HasError(), param.error);
}

// GoogleTest accepts only letters, digits and underscores in these names, so a minus sign is
// spelled out: {-1, 0, 0, 0} becomes "minus1_0_0_0".
INSTANTIATE_TEST_SUITE_P(Lifecycle, LifecycleResults,
                         testing::Values(LifecycleCase{{0, 0, 0, 0}, false}, LifecycleCase{{0, 132, 0, 0}, true},
                                         LifecycleCase{{0, 0, 130, 0}, true}, LifecycleCase{{0, 0, 0, 1}, true},
                                         LifecycleCase{{-1, 0, 0, 0}, true}),
                         [](const testing::TestParamInfo<LifecycleCase>& info) {
                             std::string name;
                             for (const auto result : info.param.results) {
                                 name += (name.empty() ? "" : "_") + (result < 0 ? "minus" + std::to_string(-result) : std::to_string(result));
                             }
                             return name;
                         });

// Stands in for the bus server and counts the stop requests. The counter is atomic because Stop
// can run on the component's thread while the test thread owns the object.
class CountingServer : public nuvl::DBusService::IpcServer {
public:
    void Stop() override { ++stops; }
    std::atomic<int> stops{0};
};

// Whether the stop signal is blocked in a new thread that starts with nothing blocked.
bool InitializeSucceedsInCleanThread(nuvl::DBusService::Component& component, bool registerFirst)
{
    StatusCode result = -1;
    // A new thread inherits the signal mask of its creator, which the fixture has already changed,
    // so the mask is emptied first. Using a short-lived thread keeps the test thread's own mask as
    // it was.
    std::thread([&] {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        if (registerFirst) {
            EXPECT_EQ(nuvl::Threading::StopSignal::Register(), Code::OK);
        }
        result = component.Initialize();
    }).join();
    return result == Code::OK;
}

// Gives each test a fresh monitor, server and component, with the stop signals already blocked in
// the test thread. Threads started later inherit that mask, so a signal sent to the process stays
// pending instead of ending it.
class BusComponent : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(nuvl::Threading::StopSignal::Register(), Code::OK); }

    // The order matters: the monitor is built on signals, and the component on the monitor and the
    // server. Destruction runs in reverse, so the component goes before the objects it was given.
    nuvl::Threading::Signals signals;
    nuvl::Threading::ThreadsMonitor monitor{signals};
    CountingServer server;
    nuvl::DBusService::Component component{"com.ostrel.extension.historization", monitor, server};
};

// The same component is refused on an unprepared thread, then accepted once Register has run
// there. The last call succeeds on the test thread because SetUp registered it.
TEST_F(BusComponent, InitializeNeedsTheStopSignalBlocked)
{
    EXPECT_FALSE(InitializeSucceedsInCleanThread(component, false));
    EXPECT_TRUE(InitializeSucceedsInCleanThread(component, true));
    EXPECT_EQ(component.Initialize(), Code::OK);
}

TEST_F(BusComponent, JoinReturnsAtOnceWhenNeverStarted)
{
    EXPECT_EQ(component.JoinThread(), Code::OK);
    EXPECT_EQ(server.stops, 0);
}

class StopSignals : public BusComponent, public testing::WithParamInterface<int> {};

// Runs once for SIGTERM and once for SIGINT. A requested stop is a normal end: the server is
// stopped once and the monitor records no failure.
TEST_P(StopSignals, TheStopSignalEndsTheThreadAfterStoppingTheServer)
{
    ASSERT_EQ(component.Start(), Code::OK);
    // Every thread of this process has the signal blocked, so only the waiting thread takes it.
    ASSERT_EQ(kill(getpid(), GetParam()), 0);
    EXPECT_EQ(component.JoinThread(), Code::OK);
    EXPECT_EQ(server.stops, 1);
    EXPECT_FALSE(monitor.HasFailure());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals, testing::Values(SIGTERM, SIGINT), testing::PrintToStringParamName());

// Takes the stop signals still pending in this process, so that they cannot end a later run.
int DrainStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    const timespec now{0, 0};
    int drained = 0;
    while (sigtimedwait(&set, nullptr, &now) > 0) {
        ++drained;
    }
    return drained;
}

TEST_F(BusComponent, StopSignalsSentBeforeTheThreadExistsEndTheRunOnce)
{
    // Both arrive while start-up is still under way: they wait, blocked, for the thread.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    // A different signal from the first is needed: a second SIGTERM would merge with the pending
    // one and leave nothing for the final count.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_EQ(component.Start(), Code::OK);
    EXPECT_EQ(component.JoinThread(), Code::OK);
    EXPECT_EQ(server.stops, 1);
    EXPECT_FALSE(monitor.HasFailure());
    // The thread took one signal and ended, so the other is still pending. Draining it also keeps
    // it from stopping the thread of the next test.
    EXPECT_EQ(DrainStopSignals(), 1);
}

// The failing thread reaches the monitor through CurrentMonitor rather than a captured reference.
// The report ends the run as a stop signal would, but HasFailure keeps the cause apart from a
// requested stop.
TEST_F(BusComponent, AFailedWatchedThreadStopsTheRunAndIsRemembered)
{
    ASSERT_EQ(component.Start(), Code::OK);
    ASSERT_EQ(nuvl::Threading::CurrentMonitor(), &monitor);
    std::thread([] { nuvl::Threading::CurrentMonitor()->ReportFailure("server", Code::INTERNAL_FAILURE); }).join();
    EXPECT_EQ(component.JoinThread(), Code::OK);
    EXPECT_EQ(server.stops, 1);
    EXPECT_TRUE(monitor.HasFailure());
}

// No thread exists yet when the failure is reported, so the monitor has to remember it and wake
// the thread later. Otherwise JoinThread would wait without end.
TEST_F(BusComponent, AFailureReportedBeforeTheThreadListensStillStopsIt)
{
    monitor.ReportFailure("server", Code::INTERNAL_FAILURE);
    ASSERT_EQ(component.Start(), Code::OK);
    EXPECT_EQ(component.JoinThread(), Code::OK);
    EXPECT_EQ(server.stops, 1);
}

TEST_F(BusComponent, AFailureAfterTheRunEndedSignalsNoOne)
{
    ASSERT_EQ(component.Start(), Code::OK);
    monitor.ReportFailure("server", Code::INTERNAL_FAILURE);
    ASSERT_EQ(component.JoinThread(), Code::OK);
    // The ended thread is no longer a target: a late report is only recorded.
    monitor.ReportFailure("server", Code::INTERNAL_FAILURE);
    EXPECT_TRUE(monitor.HasFailure());
    EXPECT_EQ(server.stops, 1);
}

// FailNextStart is called on the class, not on the object, so the setting must be used up by one
// Start or it would leak into other tests. After the refused start there is no thread, and
// JoinThread returns without touching the server.
TEST_F(BusComponent, AnInjectedStartFailureStartsNoThread)
{
    nuvl::DBusService::Component::FailNextStart(Code::THREAD_START_FAILED);
    EXPECT_EQ(component.Start(), Code::THREAD_START_FAILED);
    EXPECT_EQ(component.JoinThread(), Code::OK);
    EXPECT_EQ(server.stops, 0);
    // The switch serves one start only.
    ASSERT_EQ(component.Start(), Code::OK);
    // The second start made a real thread, which needs a reason to end before it can be joined.
    monitor.ReportFailure("server", Code::INTERNAL_FAILURE);
    EXPECT_EQ(component.JoinThread(), Code::OK);
}

// Destroying the newer monitor clears the current one; it does not bring back the older, even
// though first is still alive at that point.
TEST(ThreadsMonitor, TheCurrentMonitorIsTheLastOneBuiltWhileItLives)
{
    nuvl::Threading::Signals signals;
    {
        nuvl::Threading::ThreadsMonitor first(signals);
        EXPECT_EQ(nuvl::Threading::CurrentMonitor(), &first);
        {
            nuvl::Threading::ThreadsMonitor second(signals);
            EXPECT_EQ(nuvl::Threading::CurrentMonitor(), &second);
        }
        EXPECT_EQ(nuvl::Threading::CurrentMonitor(), nullptr);
    }
    EXPECT_EQ(nuvl::Threading::CurrentMonitor(), nullptr);
}

// Notes each signal instead of sending it and answers 0, as pthread_kill does on success, so the
// test thread can serve as the target without being signalled.
class RecordingSignals : public nuvl::Threading::SignalsInterface {
public:
    int Kill(pthread_t thread, int signalNumber) override
    {
        kills.emplace_back(thread, signalNumber);
        return 0;
    }
    std::vector<std::pair<pthread_t, int>> kills;
};

// Expects one signal from two reports. The early failure has no target and is held until
// SetStopTarget names one, which gives the single SIGTERM. The late failure comes after
// ClearStopTarget and sends nothing.
TEST(ThreadsMonitor, WakesOnlyTheCurrentTargetWithTheStopSignal)
{
    RecordingSignals signals;
    nuvl::Threading::ThreadsMonitor monitor(signals);
    monitor.ReportFailure("early", Code::INTERNAL_FAILURE);
    EXPECT_TRUE(signals.kills.empty());
    monitor.SetStopTarget(pthread_self());
    monitor.ClearStopTarget();
    monitor.ReportFailure("late", Code::INTERNAL_FAILURE);
    ASSERT_EQ(signals.kills.size(), 1u);
    EXPECT_TRUE(pthread_equal(signals.kills[0].first, pthread_self()));
    EXPECT_EQ(signals.kills[0].second, SIGTERM);
}

// Signal number 0 only makes pthread_kill check its arguments, so the thread can aim at itself and
// expect 0.
TEST(Signals, KillAnswersPthreadKill)
{
    nuvl::Threading::Signals signals;
    EXPECT_EQ(signals.Kill(pthread_self(), 0), 0);
}

}  // namespace
