#include "dbus/component.h"

#include <system_error>

namespace nuvl::DBusService {
namespace {

std::atomic<nuv::kelm::StatusCode> injectedStartFailure{nuv::kelm::Code::OK};

}  // namespace

Component::Component(const std::string& name, nuvl::Threading::ThreadsMonitorInterface& monitor, IpcServer& server)
    : name(name), monitor(monitor), server(server)
{
}

Component::~Component()
{
    // The thread refers to this object; it cannot outlive it. Reached only when the owner
    // never joined, so wake the thread first.
    if (thread.joinable()) {
        monitor.ClearStopTarget();
        nuvl::Threading::Signals().Kill(thread.native_handle(), nuvl::Threading::StopSignal::Number());
        thread.join();
    }
}

nuv::kelm::StatusCode Component::Initialize() const
{
    if (name.empty()) {
        return nuv::kelm::Code::INTERNAL_FAILURE;
    }
    // Without the stop signal blocked here, the thread could never receive it: the process
    // would die of it instead of stopping.
    if (!nuvl::Threading::StopSignal::IsBlocked()) {
        return nuv::kelm::Code::SIGNAL_SETUP_FAILED;
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode Component::Start()
{
    if (const auto injected = injectedStartFailure.exchange(nuv::kelm::Code::OK); injected != nuv::kelm::Code::OK) {
        return injected;
    }
    if (thread.joinable()) {
        return nuv::kelm::Code::THREAD_START_FAILED;
    }
    try {
        thread = std::thread([this] {
            // Already blocked when inherited; blocking here as well keeps a wake-up sent to
            // this thread from ever reaching the default action.
            nuvl::Threading::StopSignal::Register();
            monitor.SetStopTarget(pthread_self());
            nuvl::Threading::StopSignal::Wait();
            // No more wake-ups for a thread that is about to end.
            monitor.ClearStopTarget();
            server.Stop();
        });
    } catch (const std::system_error&) {
        return nuv::kelm::Code::THREAD_START_FAILED;
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode Component::JoinThread()
{
    if (thread.joinable()) {
        thread.join();
    }
    return nuv::kelm::Code::OK;
}

void Component::FailNextStart(nuv::kelm::StatusCode code)
{
    injectedStartFailure.store(code);
}

}  // namespace nuvl::DBusService
