#pragma once
#include "core/status.h"
#include "dbus/ipc_server.h"
#include "graph/connection.h"

namespace nuvl::VerdanExtensionHistorization::VerdanExtension {

// The inter-process server that the bus component stops.
class Component : public nuvl::DBusService::IpcServer {
public:
    explicit Component(nuv::kelm::VerdanConnector& connector);
    nuv::kelm::StatusCode Start();
    void Stop() override;

private:
    nuv::kelm::VerdanConnector* connector;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanExtension
