#include "lifecycle/lifecycle.h"

namespace nuvl {

nuv::kelm::StatusCode LifecycleInterface::Configure()
{
    return Record(__Configure());
}

nuv::kelm::StatusCode LifecycleInterface::Initialize()
{
    return Record(__Initialize());
}

nuv::kelm::StatusCode LifecycleInterface::Start()
{
    return Record(__Start());
}

nuv::kelm::StatusCode LifecycleInterface::Stop()
{
    return Record(__Stop());
}

bool LifecycleInterface::HasError() const
{
    return error.load();
}

nuv::kelm::StatusCode LifecycleInterface::Record(nuv::kelm::StatusCode status)
{
    // Once in error, the lifecycle stays there: a later hook's success does not clear it.
    if (status != nuv::kelm::Code::OK) {
        error.store(true);
    }
    return status;
}

}  // namespace nuvl
