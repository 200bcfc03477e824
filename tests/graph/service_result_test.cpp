/*
 * Checks how a service result becomes its JSON reply and how numeric codes become statuses. The
 * result tests set a status, return payload and exception payload, then compare the whole document
 * from ToJson, so an unexpected extra member fails as surely as a missing one. A status refers to
 * its text through a pointer, which may be null; the status tests therefore compare addresses as
 * well as text. Each test builds its own objects, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "graph/service_result.h"

namespace {

using nlohmann::json;
using nuv::kelm::VerdanKELMServiceResult;
using nuv::kelm::VerdanKELMStatus;

// Has a member on purpose: an empty object would be left out of the reply, and the default
// exception could not be seen there.
const json TEMPLATE = {{"topic", ""}};

TEST(ServiceResult, DefaultResultCarriesStatusAndTemplateException)
{
    VerdanKELMServiceResult result;
    EXPECT_EQ(result.ToJson(), json({{"status", "STD_ERR_INTERNAL_ERROR"}, {"exception", TEMPLATE}}));
    EXPECT_EQ(result.contentType, nuvl::ContentType::NONE);
    EXPECT_TRUE(result.returnValue.payload.is_null());
    EXPECT_FALSE(result.status.IsSuccess());
}

// The first result is changed before the second is built, so a document shared between results
// would show up as "changed" in the second.
TEST(ServiceResult, EachDefaultResultHasItsOwnExceptionDocument)
{
    VerdanKELMServiceResult first;
    first.exception.payload["topic"] = "changed";
    VerdanKELMServiceResult second;
    EXPECT_EQ(second.exception.payload, TEMPLATE);
}

struct Case {
    const char* what;
    // Goes into status.code as is, so a case chooses the address as well as the text.
    const std::string* status;  // null: a status without string
    json returnDocument;
    json exceptionDocument;
    json expected;
};

TEST(ServiceResult, ReplyDocumentCases)
{
    const std::string& ok = VerdanKELMStatus::STD_INF_OK;
    const std::string& unsupported = VerdanKELMStatus::STD_ERR_UNSUPPORTED_SERVICE;
    const std::string okElsewhere = "STD_INF_OK";  // same text, another address
    // A return or exception that is null, an empty object or an empty array is left out, while ""
    // and 0 count as content. Only the outermost value is judged: an object whose sole member is
    // an empty list stays. The exception also needs a status that is not success, whereas the
    // return appears with either kind.
    const std::vector<Case> cases = {
        {"ok, null return", &ok, nullptr, TEMPLATE, {{"status", "STD_INF_OK"}}},
        {"ok, member holding an empty list", &ok, {{"datapoints_per_measurement", json::array()}}, TEMPLATE,
         {{"status", "STD_INF_OK"}, {"return", {{"datapoints_per_measurement", json::array()}}}}},
        {"ok, empty object", &ok, json::object(), TEMPLATE, {{"status", "STD_INF_OK"}}},
        {"ok, empty array", &ok, json::array(), TEMPLATE, {{"status", "STD_INF_OK"}}},
        {"ok, empty string is content", &ok, "", TEMPLATE, {{"status", "STD_INF_OK"}, {"return", ""}}},
        {"ok, zero is content", &ok, 0, TEMPLATE, {{"status", "STD_INF_OK"}, {"return", 0}}},
        {"failure, null exception", &unsupported, nullptr, nullptr, {{"status", "STD_ERR_UNSUPPORTED_SERVICE"}}},
        {"failure, empty object exception", &unsupported, nullptr, json::object(),
         {{"status", "STD_ERR_UNSUPPORTED_SERVICE"}}},
        {"failure, empty array exception", &unsupported, nullptr, json::array(),
         {{"status", "STD_ERR_UNSUPPORTED_SERVICE"}}},
        {"failure, empty string exception", &unsupported, nullptr, "",
         {{"status", "STD_ERR_UNSUPPORTED_SERVICE"}, {"exception", ""}}},
        {"failure keeps return", &unsupported, {{"a", 1}}, TEMPLATE,
         {{"status", "STD_ERR_UNSUPPORTED_SERVICE"}, {"exception", TEMPLATE}, {"return", {{"a", 1}}}}},
        {"equal text elsewhere is success", &okElsewhere, nullptr, TEMPLATE, {{"status", "STD_INF_OK"}}},
        {"null status", nullptr, nullptr, TEMPLATE, {{"status", "STD_ERR_INTERNAL_ERROR"}, {"exception", TEMPLATE}}},
        {"null status, empty exception", nullptr, nullptr, json::object(), {{"status", "STD_ERR_INTERNAL_ERROR"}}},
    };
    for (const auto& c : cases) {
        VerdanKELMServiceResult result;
        result.status.code = c.status;
        result.returnValue.payload = c.returnDocument;
        result.exception.payload = c.exceptionDocument;
        // Objects compare equal whatever the order of their members, so the order in the table
        // doesn't matter.
        EXPECT_EQ(result.ToJson(), c.expected) << c.what;
    }
}

TEST(ServiceResult, ContentTypeIsAddedWithThePlatformText)
{
    VerdanKELMServiceResult result;
    result.status = VerdanKELMStatus(VerdanKELMStatus::STD_INF_OK);
    result.contentType = nuvl::ContentType::JSON;
    result.returnValue.payload = {{"a", 1}};
    // The expected text comes from the platform's own conversion, so this checks that the member
    // is added, not how the type is spelled.
    EXPECT_EQ(result.ToJson(), json({{"contentType", nuvl::ContentType::ConvertContentTypeToString(nuvl::ContentType::JSON)},
                                     {"status", "STD_INF_OK"},
                                     {"return", {{"a", 1}}}}));
}

TEST(Status, CodesMapToTheStatusOfTheSameMeaningAndAnyOtherToInternalError)
{
    using Strings = VerdanKELMStatus;
    // Codes without a status of their own, negative ones and INT32_MIN included, must end at the
    // internal error.
    const std::vector<std::pair<nuv::kelm::StatusCode, const std::string*>> cases = {
        {0, &Strings::STD_INF_OK},
        {28, &Strings::STD_ERR_INVALID_OBJECT_VALUE},
        {42, &Strings::STD_ERR_SERVICE_ARGUMENT_ERROR},
        {75, &Strings::APP_ERR_FUTURE_DATE},
        {9, &Strings::APP_ERR_UNSUPPORTED_NODE},
        {79, &Strings::APP_INF_INCOMPATIBLE_SAMPLING_PERIOD},
        {1, &Strings::STD_ERR_INTERNAL_ERROR},
        {44, &Strings::STD_ERR_INTERNAL_ERROR},
        {71, &Strings::STD_ERR_INTERNAL_ERROR},
        {nuv::kelm::Code::WRITE_FAILED, &Strings::STD_ERR_INTERNAL_ERROR},
        {-1, &Strings::STD_ERR_INTERNAL_ERROR},
        {INT32_MIN, &Strings::STD_ERR_INTERNAL_ERROR},
    };
    for (const auto& [code, expected] : cases) {
        // Starting from success means a code that left the status untouched would fail in every
        // row but that of 0.
        VerdanKELMStatus status(Strings::STD_INF_OK);
        VerdanKELMStatus& answered = status.FromStatusCode(code);
        EXPECT_EQ(&answered, &status) << code;
        // Compares pointers: the status must refer to the shared constant itself, not to an equal
        // string.
        EXPECT_EQ(status.code, expected) << code;
        // Only 0 is success; 79 gives an APP_INF status and still is not.
        EXPECT_EQ(status.IsSuccess(), code == 0) << code;
    }
}

TEST(Status, ACopyPointsAtTheSameStringAndTheStatusTextsAreTheirNames)
{
    const VerdanKELMStatus original(VerdanKELMStatus::APP_ERR_FUTURE_DATE);
    const VerdanKELMStatus copy = original;
    EXPECT_EQ(copy.code, &VerdanKELMStatus::APP_ERR_FUTURE_DATE);
    EXPECT_EQ(VerdanKELMStatus().code, nullptr);
    // With a null code the text falls back to the internal error, so a reply still carries a
    // status.
    EXPECT_EQ(VerdanKELMStatus().Text(), "STD_ERR_INTERNAL_ERROR");
    EXPECT_FALSE(VerdanKELMStatus().IsSuccess());
    EXPECT_EQ(VerdanKELMStatus::APP_INF_INCOMPATIBLE_SAMPLING_PERIOD, "APP_INF_INCOMPATIBLE_SAMPLING_PERIOD");
    EXPECT_EQ(VerdanKELMStatus::STD_ERR_BAD_REQUEST, "STD_ERR_BAD_REQUEST");
}

}  // namespace
