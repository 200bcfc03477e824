/*
 * Speaks the client side of ZMTP 3 over a Unix stream socket, building and parsing the bytes
 * itself. The constructor connects and, if asked, completes the handshake; otherwise the caller
 * sends its own through Greet or SendRaw. After that, frames go out through the send methods and
 * whole messages come back through Receive. All of them share one blocking socket and its stream
 * position, so bytes taken by one read are gone for the next. Failures show as false or an empty
 * optional, not as exceptions.
 */
#include "support/zmtp_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "support/bounds.h"

namespace nuvl::Testing {

namespace {


// The flags alone choose the size's form. Size 300 with flag 2 gives the flag byte, six zeros, 1
// and 44; without flag 2 only the low byte, 44, is sent.
std::string Header(std::uint64_t size, std::uint8_t flags)
{
    std::string header(1, static_cast<char>(flags));
    if ((flags & 2) != 0) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            header += static_cast<char>((size >> shift) & 0xff);
        }
    } else {
        header += static_cast<char>(size);
    }
    return header;
}

// Picks the shortest form that fits: 255 goes in one byte, 256 sets flag 2 and takes eight.
std::string Header(std::uint64_t size, bool more, bool command)
{
    return Header(size, static_cast<std::uint8_t>((more ? 1 : 0) | (size > 255 ? 2 : 0) | (command ? 4 : 0)));
}

std::string Ready(const std::string& routingId)
{
    // The command name carries its length, 5, in front. The hex escape ends there because R is not
    // a hex digit; a name starting with A to F would be swallowed by it.
    std::string body = "\x05READY" + ZmtpPeer::Property("Socket-Type", "REQ");
    if (!routingId.empty()) {
        body += ZmtpPeer::Property("Identity", routingId);
    }
    return Header(body.size(), false, true) + body;
}

}  // namespace

std::string ZmtpPeer::Greeting(int majorVersion)
{
    // The length is fixed at 64: signature in bytes 0 to 9, version in 10 and 11, mechanism name
    // from 12, padded with zeros.
    std::string greeting(64, '\0');
    greeting[0] = '\xff';
    greeting[9] = '\x7f';
    greeting[10] = static_cast<char>(majorVersion);
    greeting.replace(12, 4, "NULL");
    return greeting;
}

std::string ZmtpPeer::Frame(const std::string& body, std::uint8_t flags)
{
    return Header(body.size(), flags) + body;
}

// One length byte, the name, four length bytes with the highest first, then the value. The name
// can thus have at most 255 bytes.
std::string ZmtpPeer::Property(const std::string& name, const std::string& value)
{
    std::string property(1, static_cast<char>(name.size()));
    property += name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        property += static_cast<char>((value.size() >> shift) & 0xff);
    }
    return property + value;
}

// Meant for a peer built without the handshake. The server's READY is not read here; Receive later
// skips it as a command.
bool ZmtpPeer::Greet(const std::string& handshake)
{
    std::string theirs;
    return connected && SendRaw(Greeting(3)) && ReadExactly(theirs, 64, std::chrono::seconds(60)) && SendRaw(handshake);
}

ZmtpPeer::ZmtpPeer(const std::string& socketPath, bool handshake, int majorVersion, const std::string& routingId)
{
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte of sun_path stays zero from the initialisation and ends the path.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return;
    }
    connected = true;
    if (!handshake) {
        return;
    }
    std::string theirs;
    connected = SendRaw(Greeting(majorVersion)) && ReadExactly(theirs, 64, WAIT_BOUND) &&
                SendRaw(Ready(routingId));
    if (!connected) {
        return;
    }
    // The server's READY command.
    std::string header;
    // Taking READY off the stream here leaves it at the first message. The cast keeps sizes from
    // 128 up from turning negative.
    connected = ReadExactly(header, 2, WAIT_BOUND) &&
                ReadExactly(theirs, static_cast<unsigned char>(header[1]), WAIT_BOUND);
}

ZmtpPeer::~ZmtpPeer()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

bool ZmtpPeer::SendRaw(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error instead of a SIGPIPE that would end the test process.
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

bool ZmtpPeer::SendFrame(const std::string& body, bool more)
{
    return SendRaw(Header(body.size(), more, false) + body);
}

bool ZmtpPeer::SendFrameHeader(std::uint64_t announcedSize, bool more)
{
    // Always the eight-byte form, and no body follows: the server counts whatever is sent next
    // towards announcedSize.
    std::string header(1, static_cast<char>((more ? 1 : 0) | 2));
    for (int shift = 56; shift >= 0; shift -= 8) {
        header += static_cast<char>((announcedSize >> shift) & 0xff);
    }
    return SendRaw(header);
}

// One deadline covers all pieces, pauses included. On failure, into keeps what had arrived; a
// count of 0 succeeds without touching the socket.
bool ZmtpPeer::ReadExactly(std::string& into, std::size_t count, std::chrono::milliseconds bound,
                           std::chrono::milliseconds pause)
{
    into.clear();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (into.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd item{fd, POLLIN, 0};
        // The time left is tested first because a negative timeout would make poll wait forever.
        if (left.count() <= 0 || ::poll(&item, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[65536];
        // Never asks for more than is missing, so the next frame stays in the socket.
        const std::size_t want = std::min(sizeof buffer, count - into.size());
        const ssize_t got = ::recv(fd, buffer, want, 0);
        if (got <= 0) {
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(got));
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
    }
    return true;
}

// The bound applies to each read anew, not to the whole message, and the pause only to bodies.
std::optional<std::vector<std::string>> ZmtpPeer::Receive(std::chrono::milliseconds bound,
                                                          std::chrono::milliseconds pause)
{
    std::vector<std::string> frames;
    for (;;) {
        std::string header;
        if (!ReadExactly(header, 2, bound)) {
            return std::nullopt;
        }
        const auto flags = static_cast<unsigned char>(header[0]);
        std::uint64_t size = static_cast<unsigned char>(header[1]);
        if ((flags & 2) != 0) {
            std::string rest;
            if (!ReadExactly(rest, 7, bound)) {
                return std::nullopt;
            }
            for (const char c : rest) {
                // header[1] was the highest of the eight size bytes; the other seven are shifted
                // in below it. Ending in 1 and 44, they give 256 + 44 = 300.
                size = size << 8 | static_cast<unsigned char>(c);
            }
        }
        std::string body;
        if (!ReadExactly(body, static_cast<std::size_t>(size), bound, pause)) {
            return std::nullopt;
        }
        // Tested after the body is read, so that skipping a command leaves the stream at the next
        // header.
        if ((flags & 4) != 0) {
            continue;  // a command
        }
        frames.push_back(std::move(body));
        if ((flags & 1) == 0) {
            return frames;
        }
    }
}

bool ZmtpPeer::ClosedByServer(std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd item{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&item, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 is an orderly close, and an error such as a reset counts as closed too; an interrupted
        // call is tried again until the deadline.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

}  // namespace nuvl::Testing
