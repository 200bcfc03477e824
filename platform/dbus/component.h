#pragma once
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/status.h"
#include "dbus/ipc_server.h"
#include "lifecycle/threading.h"

namespace nuvl::DBusService {

// The extension's bus presence: a thread that lives until the stop signal, then stops the
// IPC server it was given.
class Component {
public:
    Component(const std::string& name, nuvl::Threading::ThreadsMonitorInterface& monitor, IpcServer& server);
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    nuv::kelm::StatusCode Initialize() const;
    nuv::kelm::StatusCode Start();
    // Returns once the thread has ended; at once when it never started.
    nuv::kelm::StatusCode JoinThread();

    // Tests only: the next Start answers this code without starting its thread, since a thread
    // that cannot be created is not something a test can bring about.
    static void FailNextStart(nuv::kelm::StatusCode code);

private:
    std::string name;
    nuvl::Threading::ThreadsMonitorInterface& monitor;
    IpcServer& server;
    std::thread thread;
};

}  // namespace nuvl::DBusService
