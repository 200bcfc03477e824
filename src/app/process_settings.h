#pragma once
// What the service sets for its whole process before any of its threads exist.

namespace nuvl::VerdanExtensionHistorization {

// Raises the descriptor limit, sets the allocator's policy, and says at level 3 when the guard on
// the connector's connections is not in effect in this build.
void PrepareProcess();

}  // namespace nuvl::VerdanExtensionHistorization
