#pragma once
// The places that the connector's listener gives its connections, and who must give one up when
// they are all taken. A place is held from the accept to the close: while its connection is served,
// and then while it is being closed. Which connection has a request in progress is read from what
// goes each way on it, whole messages counted (graph/zmtp_stream.h).
//
// Take, MakeRoom, Received, Sent and Leave are called where ZeroMQ's I/O thread accepts, reads,
// writes and closes the connections; SenderOf and ReplyDropped on the server's thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nuv::kelm::ipc::Places {

// Forgets every place, for a new listener whose descriptors are below tableSize. False, with why,
// when the table cannot be made.
bool Reset(long tableSize, std::string& why);

// Gives the connection just accepted as fd a place. When every place for a served connection is
// taken, the connection quiet longest with no request in progress is shut (so that ZeroMQ closes
// it) to make room. False, with why, when none can go: the new one must then be refused.
bool Take(int fd, std::string& why);
// Shuts the connection quiet longest with no request in progress; false, with why, when there is
// none, or while another one shut to make room is being closed.
bool MakeRoom(std::string& why);

// Bytes received on fd: false when its connection must be dropped, with why set the first time.
bool Received(int fd, const unsigned char* data, std::size_t count, const char*& why);
// Bytes sent on fd.
void Sent(int fd, const unsigned char* data, std::size_t count);

// What a connection's place tells when it is closed.
enum class Left : std::uint8_t {
    NO_PLACE,  // fd is not a connection of the listener
    REFUSED,   // dropped for passing a bound, which was logged
    SHUT,      // shut to make room
    SERVED,
};
// fd is being closed: its place is free again.
Left Leave(int fd);

// The connection a message came from, as it is when the server takes the message.
struct Sender {
    int fd = -1;
    std::uint64_t serial = 0;
};
Sender SenderOf(int fd);

// The server's own record of each connection, kept on its thread: a request of sender taken, its
// reply handed to ZeroMQ, or dealt with without a reply. While the server takes nothing from
// ZeroMQ, this record, not the bytes read, tells whether a request of the connection is owed.
void RequestTaken(const Sender& sender);
void ReplyHanded(const Sender& sender);
void ReplyDropped(const Sender& sender);
// The server has found nothing to take from ZeroMQ.
void ServerIdle();

// The clock of the places, in nanoseconds.
std::int64_t NowNs();
// When sender's connection last took bytes sent to it (or was made), on NowNs's clock; -1 once it
// has closed, or when it is not known.
std::int64_t LastTakenNs(const Sender& sender);

}  // namespace nuv::kelm::ipc::Places
