#pragma once
// What a peer, and all peers together, can make the connector hold.
#include <cstddef>

namespace nuv::kelm::ipc {

// Largest request that the connector accepts, in bytes.
inline constexpr std::size_t MAX_REQUEST_SIZE = 1024 * 1024;
// A message (the request with its envelope) of more frames or bytes than these drops its
// connection unanswered: its frames are held until the last one arrives, and a frame's whole size
// is taken when its first byte arrives.
inline constexpr std::size_t MAX_FRAME_SIZE = MAX_REQUEST_SIZE + 64 * 1024;
inline constexpr std::size_t MAX_MESSAGE_SIZE = MAX_FRAME_SIZE;
inline constexpr std::size_t MAX_MESSAGE_FRAMES = 16;
// Connections served at once. When all are taken, the one quiet longest with no request in
// progress is shut to make room for a new one; when every one has a request in progress, the new
// one is refused.
inline constexpr long MAX_CONNECTIONS = 64;
// Connections shut to make room that ZeroMQ has yet to close, besides those served. While this many
// are, a new one is refused.
inline constexpr long MAX_CLOSING = 16;
// A request is in progress from its first byte to the last byte of its reply, but a message that
// has not come whole this long after its first byte, or bytes left unread this long, no longer
// keep the connection from making room.
inline constexpr int PATIENCE_MS = 2000;
// Nor does a reply of which its peer takes nothing for this long. The kernel tells what a peer
// took in pieces of some tens of kilobytes: a peer reading more slowly than a few kilobytes a
// second looks as if it took nothing.
inline constexpr int READER_PATIENCE_MS = 5000;
// A connection that has not finished ZeroMQ's handshake within this time is dropped.
inline constexpr int HANDSHAKE_TIME_MS = 5000;
// Largest reply; a larger one is answered STD_ERR_INTERNAL_ERROR.
inline constexpr std::size_t MAX_REPLY_SIZE = 64 * MAX_REQUEST_SIZE;
// Replies written but not yet taken by their clients, all clients together. Where a reply would
// pass it, the replies waiting for the client that holds the most give way, oldest first, while it
// holds more than the reply's own client; failing that, the reply is answered
// STD_ERR_INTERNAL_ERROR instead.
inline constexpr std::size_t MAX_HELD_REPLIES = 2 * MAX_REPLY_SIZE;
// Replies that wait in the server for one client, besides the two that ZeroMQ holds for it: an
// eighth of all clients' bound, so that a client that never reads holds only a share of it. A
// further reply may wait while fewer than these wait, so a reply of any size may wait alone; past
// them, the client's requests are dropped unanswered. A DEALER that keeps three requests in flight
// has at most two replies waiting when a third comes: with replies under 8 MiB, it loses none.
inline constexpr std::size_t MAX_WAITING_REPLIES = 16;
inline constexpr std::size_t MAX_WAITING_BYTES = MAX_HELD_REPLIES / 8;

}  // namespace nuv::kelm::ipc
