#pragma once
// Keeps the connector's listener within the process's descriptors and within what a peer may
// make it hold. ZeroMQ's listener aborts the process when an accept fails for want of a
// descriptor, nothing in ZeroMQ limits the number of connections, and ZeroMQ holds every frame of
// a message until its last one arrives, with no limit on their number; so the accepts, reads,
// writes and closes of the guarded listener's connections are watched where they happen, by
// standing in for the C library's calls.
#include <cstddef>
#include <string>

#include "core/descriptors.h"
#include "graph/server_bounds.h"

namespace nuv::kelm::ipc {

// Descriptors kept for the service's own files and ZeroMQ.
inline constexpr long RESERVED_DESCRIPTORS = nuvl::Descriptors::RESERVED;
// Fewer connections than these beside the reserve, and the service does not start.
inline constexpr long MIN_CONNECTIONS = 8;

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in force.
// Process-wide: called at the application's start.
long RaiseDescriptorLimit();

// Whether the process's accept, accept4, recv, send and close are this file's: they are only while the
// executable's symbols win the dynamic lookup.
bool ReplacementsInEffect();

// From now on, each connection accepted on listener takes one of the places of
// graph/connection_places.h, or is closed at once (the client sees it refused) when it can have
// none or its number leaves fewer than RESERVED_DESCRIPTORS free. One whose bytes pass a bound is
// dropped, and a connection that ZeroMQ closes while its peer is still there is logged. False, with
// why set, when the descriptor limit leaves room for fewer than MIN_CONNECTIONS. One listener at a
// time.
bool GuardListener(int listener, std::string& why);
// Stops watching; connections closed from now on are not reported.
void ReleaseListener();

}  // namespace nuv::kelm::ipc
