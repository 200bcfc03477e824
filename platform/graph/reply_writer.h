#pragma once
// Writes a reply document as its compact text.
#include <nlohmann/json.hpp>

#include "graph/reply_text.h"

namespace nuv::kelm::ipc {

// The text of document.dump(), written while the document is taken apart: it is left null.
ReplyText WriteReply(nlohmann::json& document);

}  // namespace nuv::kelm::ipc
