#include "app/process_settings.h"

#include <pthread.h>

#include <string>

#include "core/root_logger.h"
#include "graph/descriptor_guard.h"
#include "graph/memory_policy.h"

namespace nuvl::VerdanExtensionHistorization {

namespace {
const std::string CLASS_NAME = "Application";
}  // namespace

void PrepareProcess()
{
    // Each client holds a descriptor: take all that the process may have.
    nuv::kelm::ipc::RaiseDescriptorLimit();
    nuv::kelm::ipc::ConfigureAllocator();
    if (!nuv::kelm::ipc::ReplacementsInEffect()) {
        NUVL_LOG(3, "[%lu][%s] %s: The connection guard is not in effect: accept, recv and close are not the executable's own, so connections, their descriptors and their messages are not bounded",
                 "PrepareProcess");
    }
}

}  // namespace nuvl::VerdanExtensionHistorization
