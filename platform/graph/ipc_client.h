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

// Largest request that the connector accepts, in bytes.
inline constexpr std::size_t MAX_REQUEST_SIZE = 1024 * 1024;
// What a peer can make the connector hold. A message (the request with its envelope) of more
// frames or bytes than these drops its connection unanswered: its frames are held until the last
// one arrives, and a frame's whole size is taken when its first byte arrives.
inline constexpr std::size_t MAX_FRAME_SIZE = MAX_REQUEST_SIZE + 64 * 1024;
inline constexpr std::size_t MAX_MESSAGE_SIZE = MAX_FRAME_SIZE;
inline constexpr std::size_t MAX_MESSAGE_FRAMES = 16;
// Connections served at once; more are refused as they come.
inline constexpr long MAX_CONNECTIONS = 64;
// Largest reply; a larger one is answered STD_ERR_INTERNAL_ERROR.
inline constexpr std::size_t MAX_REPLY_SIZE = 64 * MAX_REQUEST_SIZE;
// Replies written but not yet taken by their clients, all clients together; a reply that would
// pass it is answered STD_ERR_INTERNAL_ERROR instead.
inline constexpr std::size_t MAX_HELD_REPLIES = 2 * MAX_REPLY_SIZE;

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
