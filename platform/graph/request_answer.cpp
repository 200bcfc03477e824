/*
 * Answers one request from its frames: decodes them, calls the database operation they name and
 * writes the result as the reply's text. Failures become replies too: frames that cannot be
 * decoded give a bad-request error, and an exception from the database or from writing gives an
 * internal error. While the database works, the request's object is set as the thread's current
 * one.
 */
#include "graph/request_answer.h"

#include <exception>
#include <string>

#include "core/root_logger.h"
#include "core/throttle.h"
#include "graph/reply_writer.h"
#include "graph/request_codec.h"

namespace nuv::kelm::ipc {

namespace {

const std::string CLASS_NAME = "VerdanConnector";

nuvl::Log::Throttle badRequests;

// Clears the thread's pointer even when the database throws, so it never outlasts the request. It
// resets to null and not to an earlier object, so scopes must not be nested.
class CurrentObjectScope {
public:
    explicit CurrentObjectScope(const VerdanKELMObject& object) { VerdanKelmFrontExtensionDatabase::SetCurrentObject(&object); }
    ~CurrentObjectScope() { VerdanKelmFrontExtensionDatabase::SetCurrentObject(nullptr); }
    CurrentObjectScope(const CurrentObjectScope&) = delete;
    CurrentObjectScope& operator=(const CurrentObjectScope&) = delete;
};

nlohmann::json Dispatch(VerdanKelmDatabase& database, const Request& request)
{
    const CurrentObjectScope scope(request.object);
    if (request.operation == "invoke") {
        return database.InvokeService(request.object.name, request.parameters, 0).TakeJson();
    }
    // Whatever is neither "invoke" nor "read" is treated as an update here.
    const VerdanKELMStatus status = request.operation == "read"
                                        ? database.GetObject(request.object.name, VerdanKELMQueryParameters{})
                                        : database.UpdateObject(request.object.name, request.object, 0);
    return {{"status", status.Text()}};
}

}  // namespace

ReplyText AnswerRequest(VerdanKelmDatabase& database, const std::vector<std::string_view>& frames)
{
    std::string why;
    const auto request = DecodeRequest(frames, why);
    if (!request) {
        unsigned long skipped = 0;
        // The log line is throttled, but the error reply below is sent for each bad request.
        if (badRequests.Due(skipped)) {
            NUVL_LOG(6, "[%lu][%s] %s: Bad request: %s (%lu more before)", "Serve", nuvl::Log::Bounded(why).c_str(),
                     skipped);
        }
        return ReplyText(ErrorReply(VerdanKELMStatus::STD_ERR_BAD_REQUEST, "request", why));
    }
    std::string what;
    try {
        // Needs a name because WriteReply empties the document it is given. Writing stays inside
        // the try: a reply over the size limit throws, and its partial text is dropped in favour
        // of the error reply.
        nlohmann::json answered = Dispatch(database, *request);
        return WriteReply(answered);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
        what = "unknown exception";
    }
    NUVL_LOG(3, "[%lu][%s] %s: Request failed: %s", "Serve", nuvl::Log::Bounded(what).c_str());
    return ReplyText(ErrorReply(VerdanKELMStatus::STD_ERR_INTERNAL_ERROR, "", what));
}

}  // namespace nuv::kelm::ipc
