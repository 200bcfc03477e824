#pragma once
// Descriptors the service holds for its own work, besides one per client connection.

namespace nuvl::Descriptors {

// Store files kept open between calls.
inline constexpr long STORE_OPEN_FILES = 128;
// What connections must leave free: the store's files and the rest (a listing, a zone file, the
// diagnostic file, ZeroMQ's own, the MQTT connection).
inline constexpr long RESERVED = STORE_OPEN_FILES + 64;

}  // namespace nuvl::Descriptors
