#include "graph/request_codec.h"

#include <exception>

#include "graph/server_bounds.h"

namespace nuv::kelm::ipc {

namespace {

// Deeper documents are refused: writing one into a log line recurses once per level.
constexpr int MAX_NESTING = 256;

bool NestingWithin(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

bool ReadString(const nlohmann::json& document, const char* key, std::string& value)
{
    const auto it = document.find(key);
    if (it == document.end() || !it->is_string()) {
        return false;
    }
    value = it->get<std::string>();
    return true;
}

// An optional member that must be an object when present.
bool ReadOptionalObject(const nlohmann::json& document, const char* key, nlohmann::json& value)
{
    const auto it = document.find(key);
    if (it == document.end()) {
        value = nlohmann::json::object();
        return true;
    }
    if (!it->is_object()) {
        return false;
    }
    value = *it;
    return true;
}

std::optional<Request> ParseRequest(const std::vector<std::string_view>& frames, std::string& why)
{
    if (frames.size() != 1) {
        why = "a request is one frame, this one has " + std::to_string(frames.size());
        return std::nullopt;
    }
    const std::string_view text = frames[0];
    if (text.size() > MAX_REQUEST_SIZE) {
        why = "request of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
              std::to_string(MAX_REQUEST_SIZE);
        return std::nullopt;
    }
    if (!NestingWithin(text, MAX_NESTING)) {
        why = "request nests deeper than " + std::to_string(MAX_NESTING) + " levels";
        return std::nullopt;
    }
    nlohmann::json document;
    try {
        // The parser refuses text that is not UTF-8, in strings as anywhere else.
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // Not only syntax: a number beyond a double's range is an error of its own kind.
        why = std::string("request is not JSON: ") + error.what();
        return std::nullopt;
    }
    if (!document.is_object()) {
        why = "request is not a JSON object";
        return std::nullopt;
    }
    Request request;
    if (!ReadString(document, "operation", request.operation)) {
        why = "member \"operation\" is missing or not a string";
        return std::nullopt;
    }
    if (request.operation != "invoke" && request.operation != "read" && request.operation != "update") {
        // Quoted as JSON, so that control characters cannot break the log line.
        why = "unknown operation " + nlohmann::json(request.operation).dump();
        return std::nullopt;
    }
    const auto object = document.find("object");
    if (object == document.end() || !object->is_object()) {
        why = "member \"object\" is missing or not an object";
        return std::nullopt;
    }
    if (!ReadString(*object, "name", request.object.name)) {
        why = "member \"object.name\" is missing or not a string";
        return std::nullopt;
    }
    if (!ReadString(*object, "className", request.object.className)) {
        why = "member \"object.className\" is missing or not a string";
        return std::nullopt;
    }
    if (!ReadOptionalObject(*object, "payload", request.object.payload)) {
        why = "member \"object.payload\" is not an object";
        return std::nullopt;
    }
    if (!ReadOptionalObject(document, "parameters", request.parameters.payload)) {
        why = "member \"parameters\" is not an object";
        return std::nullopt;
    }
    return request;
}

}  // namespace

std::string ErrorReply(const std::string& status, const std::string& topic, const std::string& message)
{
    const nlohmann::json reply = {{"status", status}, {"exception", {{"topic", topic}, {"message", message}}}};
    // The message may quote bytes of the request; they must not stop the reply.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whatever goes wrong while a request is decoded makes it a bad request, never a failure of the
// server.
std::optional<Request> DecodeRequest(const std::vector<std::string_view>& frames, std::string& why)
{
    try {
        return ParseRequest(frames, why);
    } catch (const std::exception& error) {
        why = std::string("request cannot be decoded: ") + error.what();
    } catch (...) {
        why = "request cannot be decoded";
    }
    return std::nullopt;
}

}  // namespace nuv::kelm::ipc
