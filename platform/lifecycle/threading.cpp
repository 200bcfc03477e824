/*
 * Turns a platform thread's failure into the signal that an outside stop request uses, so one
 * waiting thread handles both. StopSignal blocks and awaits the signals, while ThreadsMonitor
 * sends one to its registered target. Its mutex orders target changes against reports, so neither
 * order loses a failure.
 */
#include "lifecycle/threading.h"

#include <csignal>

namespace nuvl::Threading {
namespace {

std::atomic<ThreadsMonitorInterface*> currentMonitor{nullptr};

sigset_t StopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

int Signals::Kill(pthread_t thread, int signalNumber)
{
    return pthread_kill(thread, signalNumber);
}

nuv::kelm::StatusCode StopSignal::Register()
{
    const sigset_t set = StopSignalSet();
    // Must precede Wait: an unblocked SIGTERM would take its default action and end the process
    // instead of staying pending for sigwait.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return nuv::kelm::Code::SIGNAL_SETUP_FAILED;
    }
    return nuv::kelm::Code::OK;
}

bool StopSignal::IsBlocked()
{
    sigset_t current;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) {
        return false;
    }
    return sigismember(&current, SIGTERM) == 1 && sigismember(&current, SIGINT) == 1;
}

int StopSignal::Wait()
{
    const sigset_t set = StopSignalSet();
    int received = 0;
    // sigwait fails only for an invalid set; retry rather than end the run without a signal.
    while (sigwait(&set, &received) != 0) {
    }
    return received;
}

int StopSignal::Number()
{
    return SIGTERM;
}

ThreadsMonitorInterface* CurrentMonitor()
{
    return currentMonitor.load();
}

ThreadsMonitor::ThreadsMonitor(SignalsInterface& signals) : signals(signals)
{
    currentMonitor.store(this);
}

ThreadsMonitor::~ThreadsMonitor()
{
    ThreadsMonitorInterface* expected = this;
    // Clears the pointer only if it still names this monitor: with A built before B, destroying A
    // leaves B current.
    currentMonitor.compare_exchange_strong(expected, nullptr);
}

void ThreadsMonitor::SetStopTarget(pthread_t thread)
{
    std::lock_guard<std::mutex> lock(mutex);
    hasTarget = true;
    target = thread;
    // A failure reported before anyone listened must still end the run.
    if (failure.load()) {
        signals.Kill(target, StopSignal::Number());
    }
}

void ThreadsMonitor::ClearStopTarget()
{
    // The lock waits out a Kill under way, so after return no report signals the old target.
    std::lock_guard<std::mutex> lock(mutex);
    hasTarget = false;
}

void ThreadsMonitor::ReportFailure(const std::string& /*threadName*/, nuv::kelm::StatusCode /*code*/)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Never reset, so each later SetStopTarget signals its thread at once.
    failure.store(true);
    if (hasTarget) {
        signals.Kill(target, StopSignal::Number());
    }
}

bool ThreadsMonitor::HasFailure() const
{
    return failure.load();
}

}  // namespace nuvl::Threading
