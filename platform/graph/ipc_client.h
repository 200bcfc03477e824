#pragma once
// The client side of the connector's protocol: one request frame out, one reply frame back.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuv::kelm::ipc {

// The filesystem path of the connector's socket for a module and an extension, under NUVL_ROOT.
std::string SocketPath(const std::string& module, const std::string& extension);

class Client {
public:
    explicit Client(std::string socketPath);

    // Sends the frames as they are (one request of one or more parts) and waits for the reply.
    // Empty when no reply came within the timeout; the client then reconnects for the next request.
    std::optional<std::string> Exchange(const std::vector<std::string>& frames, std::chrono::milliseconds timeout);
    std::optional<nlohmann::json> Request(const nlohmann::json& request, std::chrono::milliseconds timeout);

    // Builds a request of the protocol; payload and parameters are left out when null.
    static nlohmann::json MakeRequest(const std::string& operation, const std::string& name,
                                      const std::string& className, const nlohmann::json& payload = nullptr,
                                      const nlohmann::json& parameters = nullptr);

private:
    std::string socketPath;
};

}  // namespace nuv::kelm::ipc
