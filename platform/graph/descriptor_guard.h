#pragma once
// Keeps the connector's listener within the process's descriptors. ZeroMQ's listener aborts the
// process when an accept fails for want of a descriptor, and nothing in ZeroMQ limits the number
// of connections; so the accepts on the guarded listener are watched where they happen.
#include <cstddef>

#include "core/descriptors.h"

namespace nuv::kelm::ipc {

// Descriptors kept for the service's own files and ZeroMQ.
inline constexpr long RESERVED_DESCRIPTORS = nuvl::Descriptors::RESERVED;

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in force.
long RaiseDescriptorLimit();

// From now on, a connection accepted on listener that would leave fewer than RESERVED_DESCRIPTORS
// free is closed at once (the client sees it refused), and a connection that ZeroMQ closes while
// its peer is still there (a frame over the size limit, or bytes that are not ZeroMQ's protocol) is
// logged. One listener at a time.
void GuardListener(int listener);
// Stops watching; connections closed from now on are not reported.
void ReleaseListener();

}  // namespace nuv::kelm::ipc
