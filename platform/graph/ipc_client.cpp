/*
 * Sends a request to the connector over a ZeroMQ REQ socket and waits a limited time for the
 * reply. MakeRequest builds the JSON document; Request sends such a document as a single frame
 * through Exchange and parses what comes back. Nothing but the socket's path is kept between
 * calls.
 */
#include "graph/ipc_client.h"

#include <zmq.hpp>

#include "core/paths.h"

namespace nuv::kelm::ipc {

std::string SocketPath(const std::string& module, const std::string& extension)
{
    return nuvl::Unit::Path::Resolve("/run/nuvl/" + module + "/" + extension + ".ipc");
}

Client::Client(std::string socketPath) : socketPath(std::move(socketPath)) {}

std::optional<std::string> Client::Exchange(const std::vector<std::string>& frames, std::chrono::milliseconds timeout)
{
    // A fresh socket per request: a REQ socket that missed its reply cannot send again.
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::req);
    // With a longer linger, destroying the context after a timeout could wait for a request that
    // no peer has taken.
    socket.set(zmq::sockopt::linger, 0);
    socket.connect("ipc://" + socketPath);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Every frame but the last carries sndmore, which joins them into one message: of three
        // frames, the first two.
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (!socket.send(zmq::buffer(frames[i]), flags)) {
            return std::nullopt;
        }
    }
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) <= 0) {
        return std::nullopt;
    }
    zmq::message_t reply;
    if (!socket.recv(reply, zmq::recv_flags::dontwait)) {
        return std::nullopt;
    }
    return reply.to_string();
}

std::optional<nlohmann::json> Client::Request(const nlohmann::json& request, std::chrono::milliseconds timeout)
{
    auto reply = Exchange({request.dump()}, timeout);
    if (!reply) {
        return std::nullopt;
    }
    // A reply that is not valid JSON makes parse throw; the empty result is kept for an exchange
    // that brought no reply.
    return nlohmann::json::parse(*reply);
}

nlohmann::json Client::MakeRequest(const std::string& operation, const std::string& name, const std::string& className,
                                   const nlohmann::json& payload, const nlohmann::json& parameters)
{
    nlohmann::json object = {{"name", name}, {"className", className}};
    // Only null counts as absent: an empty object is still written, as "payload": {}.
    if (!payload.is_null()) {
        object["payload"] = payload;
    }
    nlohmann::json request = {{"operation", operation}, {"object", object}};
    if (!parameters.is_null()) {
        request["parameters"] = parameters;
    }
    return request;
}

}  // namespace nuv::kelm::ipc
