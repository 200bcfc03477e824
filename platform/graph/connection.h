#pragma once
// The connector: the extension's inter-process server, which serves the graph's requests on a
// ZeroMQ socket of its own thread.
#include <memory>
#include <string>

#include "core/status.h"
#include "graph/graph_services.h"
#include "graph/reply_text.h"
#include "graph/request_answer.h"

namespace nuv::kelm {

namespace ipc {
enum ServerType : std::int32_t { ZMQ = 0 };
}  // namespace ipc

// Binds ipc://$NUVL_ROOT/run/nuvl/<module>/<extension>.ipc and serves requests on its own thread,
// which the process's thread monitor watches. Each reply goes to the peer that asked.
class VerdanConnector {
public:
    explicit VerdanConnector(VerdanKelmDatabase& database);
    virtual ~VerdanConnector();
    VerdanConnector(const VerdanConnector&) = delete;
    VerdanConnector& operator=(const VerdanConnector&) = delete;

    StatusCode ConnectToHead(std::string module, std::string extension, ipc::ServerType type);
    // Ends the server thread and returns once it has ended; harmless when never started or twice.
    void Stop();

private:
    struct Impl;
    VerdanKelmDatabase& database;
    std::unique_ptr<Impl> impl;
};

}  // namespace nuv::kelm
