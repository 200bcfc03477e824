#pragma once
// Readers of the members of an invocation's parameter document.
#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "core/status.h"

namespace nuvl::Json {

namespace Code {
// The member of the key or path is absent, or the document is not an object.
inline constexpr nuv::kelm::StatusCode MEMBER_NOT_FOUND = 150;
// The member is present but not of the type asked for.
inline constexpr nuv::kelm::StatusCode WRONG_MEMBER_TYPE = 151;
}  // namespace Code

class Parser {
public:
    // 0 when the top-level member `key` holds an array of strings, which then fills `values`
    // (ordered, duplicates merged); otherwise non-zero and `values` is unchanged.
    static nuv::kelm::StatusCode CheckAndParse(const nlohmann::json& document, const std::string& key,
                                               std::set<std::string>& values);

    // `path` is "/" followed by a top-level member's key; 0 when that member exists, and then
    // `value` holds a copy of it. Never throws; `value` is unchanged on a non-zero answer.
    static nuv::kelm::StatusCode CheckAndParsePathForJsonValue(const nlohmann::json& document,
                                                               const std::string& path, nlohmann::json& value);
};

}  // namespace nuvl::Json
