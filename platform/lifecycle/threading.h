#pragma once
// Stop signal, signal delivery and the monitor of the platform's threads.
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/status.h"

namespace nuvl::Threading {

class SignalsInterface {
public:
    virtual ~SignalsInterface() = default;
    virtual int Kill(pthread_t thread, int signalNumber) = 0;
};

class Signals : public SignalsInterface {
public:
    // pthread_kill's result.
    int Kill(pthread_t thread, int signalNumber) override;
};

// SIGTERM and SIGINT are the stop signal. Register blocks them in the calling thread, so every
// thread created afterwards inherits the mask and only the thread that waits for them (the bus
// component's) receives them.
class StopSignal {
public:
    static nuv::kelm::StatusCode Register();
    // Whether the stop signal is blocked in the calling thread, as Register leaves it.
    static bool IsBlocked();
    // Waits for the stop signal in the calling thread; answers the signal number.
    static int Wait();
    // The signal that ends the run from inside (sent by the thread monitor).
    static int Number();
};

class ThreadsMonitorInterface {
public:
    virtual ~ThreadsMonitorInterface() = default;
    // The thread to wake with the stop signal when a watched thread fails.
    virtual void SetStopTarget(pthread_t thread) = 0;
    virtual void ClearStopTarget() = 0;
    // Records a watched thread's failure and stops the run.
    virtual void ReportFailure(const std::string& threadName, nuv::kelm::StatusCode code) = 0;
    virtual bool HasFailure() const = 0;
};

// The monitor of this process's platform threads: the last ThreadsMonitor built, while it
// lives; null when there is none. Platform threads report their failure to it.
ThreadsMonitorInterface* CurrentMonitor();

}  // namespace nuvl::Threading

namespace nuvl::Threading {

// Records failures of watched threads and wakes the stop target with the stop signal.
class ThreadsMonitor : public ThreadsMonitorInterface {
public:
    explicit ThreadsMonitor(SignalsInterface& signals);
    ~ThreadsMonitor() override;
    ThreadsMonitor(const ThreadsMonitor&) = delete;
    ThreadsMonitor& operator=(const ThreadsMonitor&) = delete;
    void SetStopTarget(pthread_t thread) override;
    void ClearStopTarget() override;
    void ReportFailure(const std::string& threadName, nuv::kelm::StatusCode code) override;
    bool HasFailure() const override;

private:
    SignalsInterface& signals;
    mutable std::mutex mutex;
    bool hasTarget = false;
    pthread_t target{};
    std::atomic<bool> failure{false};
};

}  // namespace nuvl::Threading
