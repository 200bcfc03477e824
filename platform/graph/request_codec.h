#pragma once
// The request of the connector's protocol: one frame holding one JSON object.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/kelm_object.h"

namespace nuv::kelm::ipc {

struct Request {
    std::string operation;
    VerdanKELMObject object;
    VerdanKELMInvokeParameters parameters;
};

// The request that the body frames hold, or nothing with why set, whatever the reason: the
// decoder never throws.
std::optional<Request> DecodeRequest(const std::vector<std::string_view>& frames, std::string& why);

// The text of a reply that carries a status and an exception document.
std::string ErrorReply(const std::string& status, const std::string& topic, const std::string& message);

}  // namespace nuv::kelm::ipc
