// The platform's JSON parameter readers, as the data queries use them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "json/json_parser.h"

namespace {

using nlohmann::json;
using nuvl::Json::Parser;

// One call to the list reader. An accepted case must return 0 and add the strings under "ids" to
// the set; a refused one must return another code and leave the set alone.
struct ListCase {
    const char* name;
    json document;
    bool accepted;
};

TEST(JsonParserCheckAndParse, FillsTheSetOnlyFromAnArrayOfStrings)
{
    // In the three cases with a bad element, a good "a" comes first. A reader that inserted while
    // still checking would leave "a" in the set, and the comparison with {"kept"} would fail.
    const ListCase cases[] = {
        {"strings, duplicates merged", json{{"ids", {"b", "a", "b"}}}, true},
        {"empty array", json{{"ids", json::array()}}, true},
        {"missing key", json{{"other", {"a"}}}, false},
        {"string instead of array", json{{"ids", "a"}}, false},
        {"null", json{{"ids", nullptr}}, false},
        {"object", json{{"ids", {{"a", 1}}}}, false},
        {"number element", json{{"ids", json::array({"a", 1})}}, false},
        {"nested array element", json{{"ids", json::array({"a", json::array({"b"})})}}, false},
        {"null element", json{{"ids", json::array({"a", nullptr})}}, false},
        {"document is an array", json::array({"ids"}), false},
        {"document is null", json(), false},
        {"key only nested", json{{"x", {{"ids", {"a"}}}}}, false},
    };
    for (const auto& c : cases) {
        // The set starts non-empty to tell merging from replacing: ["b", "a", "b"] must give {"a",
        // "b", "kept"}.
        std::set<std::string> values{"kept"};
        const auto code = Parser::CheckAndParse(c.document, "ids", values);
        if (c.accepted) {
            EXPECT_EQ(code, 0) << c.name;
            std::set<std::string> expected{"kept"};
            for (const auto& element : c.document["ids"]) {
                expected.insert(element.get<std::string>());
            }
            EXPECT_EQ(values, expected) << c.name;
        } else {
            EXPECT_NE(code, 0) << c.name;
            EXPECT_EQ(values, std::set<std::string>{"kept"}) << c.name;
        }
    }
}

// The expected value is compared only when found is true; the other rows carry json() as a filler.
struct PathCase {
    const char* name;
    json document;
    std::string path;
    bool found;
    json expected;
};

// A path is one slash followed by a literal key. "/a/b" reads the key "a/b" and gives 2, while
// "/o/b" looks for a key "o/b" and does not descend into "o".
TEST(JsonParserCheckAndParsePath, ResolvesTopLevelMembersOnlyAndNeverThrows)
{
    const json document = {{"a", "x"}, {"n", 5}, {"z", nullptr}, {"o", {{"b", 1}}}, {"a/b", 2}, {"", "empty key"}};
    const PathCase cases[] = {
        {"string member", document, "/a", true, "x"},
        {"number member", document, "/n", true, 5},
        {"null member", document, "/z", true, nullptr},
        {"object member", document, "/o", true, json{{"b", 1}}},
        {"empty key", document, "/", true, "empty key"},
        {"key holding a slash is taken literally", document, "/a/b", true, 2},
        {"nested member is not found", document, "/o/b", false, json()},
        {"missing member", document, "/missing", false, json()},
        {"path without slash", document, "a", false, json()},
        {"empty path", document, "", false, json()},
        {"pointer escape is not decoded", document, "/a~1b", false, json()},
        {"array index on an array document", json::array({1, 2}), "/0", false, json()},
        {"null document", json(), "/a", false, json()},
        {"string document", json("a"), "/a", false, json()},
    };
    for (const auto& c : cases) {
        json value = "untouched";
        // Starting at 0 makes a throwing call fail the not-found check too, since code would then
        // still read as success.
        nuv::kelm::StatusCode code = 0;
        EXPECT_NO_THROW(code = Parser::CheckAndParsePathForJsonValue(c.document, c.path, value)) << c.name;
        if (c.found) {
            EXPECT_EQ(code, 0) << c.name;
            EXPECT_EQ(value, c.expected) << c.name;
        } else {
            EXPECT_NE(code, 0) << c.name;
            EXPECT_EQ(value, "untouched") << c.name;
        }
    }
}

}  // namespace
