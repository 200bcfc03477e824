#pragma once
#include <atomic>

#include "core/status.h"

namespace nuvl {

// The component lifecycle: each public operation runs its hook once and records a failure.
// A hook whose predecessor failed still runs; HasError() answers true once any hook failed.
class LifecycleInterface {
public:
    LifecycleInterface() = default;
    virtual ~LifecycleInterface() = default;
    LifecycleInterface(const LifecycleInterface&) = delete;
    LifecycleInterface& operator=(const LifecycleInterface&) = delete;

    nuv::kelm::StatusCode Configure();
    nuv::kelm::StatusCode Initialize();
    nuv::kelm::StatusCode Start();
    nuv::kelm::StatusCode Stop();
    bool HasError() const;

protected:
    virtual nuv::kelm::StatusCode __Configure() = 0;
    virtual nuv::kelm::StatusCode __Initialize() = 0;
    virtual nuv::kelm::StatusCode __Start() = 0;
    virtual nuv::kelm::StatusCode __Stop() = 0;

private:
    nuv::kelm::StatusCode Record(nuv::kelm::StatusCode status);
    std::atomic<bool> error{false};
};

}  // namespace nuvl
