#pragma once
// Verdan ids: field "." field "." field "." short-id [ "~" field ], at most 200 characters.
#include <string>

#include "core/status.h"

namespace nuvl::Verdan {

class VerdanId {
public:
    struct Fields {
        std::string first;
        std::string second;
        std::string third;
        std::string shortId;
        std::string qualifier;  // empty when absent
    };

    // 0 and the fields filled when the id is well formed; Code::INVALID_ID otherwise.
    static nuv::kelm::StatusCode ValidateDeviceIdAndExtractFields(const std::string& id, Fields& fields);
    // The text up to and including the third ".": the same for a device and its measurements.
    static nuv::kelm::StatusCode GetRootVerdanId(const std::string& id, std::string& rootId);
    static bool IsValid(const std::string& id);
};

}  // namespace nuvl::Verdan
