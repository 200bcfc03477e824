#include "graph/service_result.h"

#include <string_view>

namespace nuv::kelm {

namespace {
// The exception document of a fresh result, kept in the layout in which it is written.
constexpr std::string_view EXCEPTION_TEMPLATE = "{\n                \"topic\": \"\"\n            }\n        ";
static_assert(EXCEPTION_TEMPLATE.size() == 52);

// Keys of the reply document; the same texts as the service's shared vocabulary.
const std::string CONTENT_TYPE_KEY = "contentType";
const std::string STATUS_KEY = "status";
const std::string EXCEPTION_KEY = "exception";
const std::string RETURN_KEY = "return";
}  // namespace

VerdanKELMServiceResult::VerdanKELMServiceResult() : status(VerdanKELMStatus::STD_ERR_INTERNAL_ERROR)
{
    returnValue.payload = nullptr;
    exception.payload = nlohmann::json::parse(EXCEPTION_TEMPLATE.begin(), EXCEPTION_TEMPLATE.end(), nullptr, true, false);
}

nlohmann::json VerdanKELMServiceResult::ToJson()
{
    return Reply(false);
}

nlohmann::json VerdanKELMServiceResult::TakeJson()
{
    return Reply(true);
}

nlohmann::json VerdanKELMServiceResult::Reply(bool take)
{
    // A taken document is moved into the reply: an answer of many data points is held once.
    const auto member = [take](nlohmann::json& payload) {
        return take ? nlohmann::json(std::move(payload)) : nlohmann::json(payload);
    };
    nlohmann::json document;
    if (contentType != nuvl::ContentType::NONE) {
        document.emplace(CONTENT_TYPE_KEY, nuvl::ContentType::ConvertContentTypeToString(contentType));
    }
    // Success is judged by the text, so an equal string held elsewhere counts as well.
    const std::string& text = status.Text();
    document.emplace(STATUS_KEY, text);
    if (text != VerdanKELMStatus::STD_INF_OK && !exception.payload.empty()) {
        document.emplace(EXCEPTION_KEY, member(exception.payload));
    }
    if (!returnValue.payload.empty()) {
        document.emplace(RETURN_KEY, member(returnValue.payload));
    }
    return document;
}

}  // namespace nuv::kelm
