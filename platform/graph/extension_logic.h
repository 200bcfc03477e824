#pragma once
#include "core/status.h"
#include "graph/kelm_object.h"
#include "graph/service_result.h"

namespace nuv::kelm {

// What an extension answers for the requests that reach its graph objects.
class VerdanKelmExtensionLogic {
public:
    virtual ~VerdanKelmExtensionLogic() = default;
    virtual VerdanKELMStatus OnRead(const VerdanKELMObject& object) = 0;
    virtual VerdanKELMStatus OnReadForward(const VerdanKELMObject& object) { return OnRead(object); }
    virtual VerdanKELMStatus OnUpdate(const VerdanKELMObject& object) = 0;
    virtual VerdanKELMServiceResult OnInvoke(const VerdanKELMObject& object,
                                             const VerdanKELMInvokeParameters& parameters) = 0;
};

}  // namespace nuv::kelm
