#pragma once
// What the connector answers to a request.
#include <string_view>
#include <vector>

#include "graph/graph_services.h"
#include "graph/reply_text.h"

namespace nuv::kelm::ipc {

// The reply that the server sends to a request of these body frames: the request is decoded,
// handed to the database and its answer written. A request that cannot be decoded, whatever the
// reason, is answered STD_ERR_BAD_REQUEST (logged at most once a second); an exception while it is
// served, STD_ERR_INTERNAL_ERROR.
ReplyText AnswerRequest(VerdanKelmDatabase& database, const std::vector<std::string_view>& frames);

}  // namespace nuv::kelm::ipc
