#pragma once
#include "core/status.h"

namespace nuvl::VerdanExtensionHistorization::AutoDiagnostic {

// Writes the extension's diagnostic file on request.
class Service {
public:
    Service() = default;
    virtual ~Service() = default;
    nuv::kelm::StatusCode Launch();
};

}  // namespace nuvl::VerdanExtensionHistorization::AutoDiagnostic
