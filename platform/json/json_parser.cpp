#include "json/json_parser.h"

namespace nuvl::Json {

nuv::kelm::StatusCode Parser::CheckAndParse(const nlohmann::json& document, const std::string& key,
                                            std::set<std::string>& values) {
    if (!document.is_object()) {
        return Code::MEMBER_NOT_FOUND;
    }
    const auto member = document.find(key);
    if (member == document.end()) {
        return Code::MEMBER_NOT_FOUND;
    }
    if (!member->is_array()) {
        return Code::WRONG_MEMBER_TYPE;
    }
    // Check every element first so that a refused list leaves the set as it was.
    for (const auto& element : *member) {
        if (!element.is_string()) {
            return Code::WRONG_MEMBER_TYPE;
        }
    }
    for (const auto& element : *member) {
        values.insert(element.get_ref<const std::string&>());
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode Parser::CheckAndParsePathForJsonValue(const nlohmann::json& document, const std::string& path,
                                                            nlohmann::json& value) {
    // Only "/<key>" on the top level; the key is taken literally (no pointer escapes), so a
    // key holding "/" or "~" is never read as a deeper path.
    if (path.empty() || path.front() != '/' || !document.is_object()) {
        return Code::MEMBER_NOT_FOUND;
    }
    const auto member = document.find(path.substr(1));
    if (member == document.end()) {
        return Code::MEMBER_NOT_FOUND;
    }
    value = *member;
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::Json
