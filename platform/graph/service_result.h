#pragma once
// The answer to an invocation and the reply document made from it.
#include <nlohmann/json.hpp>

#include "core/content_type.h"
#include "core/status.h"

namespace nuv::kelm {

class VerdanKELMReturn {
public:
    virtual ~VerdanKELMReturn() = default;
    nlohmann::json payload;
};

class VerdanKELMException {
public:
    virtual ~VerdanKELMException() = default;
    nlohmann::json payload;
};

class VerdanKELMResult {
public:
    virtual ~VerdanKELMResult() = default;
    virtual nlohmann::json ToJson() = 0;
};

class VerdanKELMServiceResult : public VerdanKELMResult {
public:
    // Status STD_ERR_INTERNAL_ERROR, no content type, null "return", the template "exception".
    VerdanKELMServiceResult();
    ~VerdanKELMServiceResult() override = default;
    VerdanKELMServiceResult(const VerdanKELMServiceResult&) = default;
    VerdanKELMServiceResult& operator=(const VerdanKELMServiceResult&) = default;

    nlohmann::json ToJson() override;
    // The same document as ToJson, built by moving the "return" and "exception" documents out of
    // a result that is about to be dropped.
    nlohmann::json TakeJson();

    VerdanKELMStatus status;
    nuvl::ContentType::ContentType contentType = nuvl::ContentType::NONE;
    VerdanKELMReturn returnValue;
    VerdanKELMException exception;

private:
    nlohmann::json Reply(bool take);
};

}  // namespace nuv::kelm
