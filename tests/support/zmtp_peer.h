#pragma once
// A peer that speaks ZeroMQ's protocol 3 by hand over a Unix socket, so that a test can send what
// no ZeroMQ library would: frames without an envelope, messages that never end, sizes that lie.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvl::Testing {

class ZmtpPeer {
public:
    // Connects; with handshake, sends the greeting and READY of a REQ socket (NULL mechanism),
    // naming routingId as its own when it is not empty, and reads the server's.
    explicit ZmtpPeer(const std::string& socketPath, bool handshake = true, int majorVersion = 3,
                      const std::string& routingId = "");
    ~ZmtpPeer();
    ZmtpPeer(const ZmtpPeer&) = delete;
    ZmtpPeer& operator=(const ZmtpPeer&) = delete;

    bool Connected() const { return connected; }
    // Sends the greeting of protocol 3.0, reads the server's and sends handshake as it is: the
    // frames that follow the greeting.
    bool Greet(const std::string& handshake);
    // The greeting of a NULL peer of that protocol, a frame of any flags (0x01 more, 0x02 eight-byte
    // size, 0x04 command) and a property of a handshake command, for Greet.
    static std::string Greeting(int majorVersion = 3);
    static std::string Frame(const std::string& body, std::uint8_t flags);
    static std::string Property(const std::string& name, const std::string& value);
    // Sends one frame; a size is announced in the header as given, whatever the body's length.
    bool SendFrame(const std::string& body, bool more);
    bool SendFrameHeader(std::uint64_t announcedSize, bool more);
    bool SendRaw(const std::string& bytes);
    // The next message's frames, or nothing when none came within the bound. With a pause, read as
    // a slow client reads: a piece at a time, pausing after each.
    std::optional<std::vector<std::string>> Receive(std::chrono::milliseconds bound,
                                                    std::chrono::milliseconds pause = std::chrono::milliseconds(0));
    // Whether the server closed the connection within the bound (what it sent meanwhile is read
    // and dropped).
    bool ClosedByServer(std::chrono::milliseconds bound);

private:
    bool ReadExactly(std::string& into, std::size_t count, std::chrono::milliseconds bound,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0));

    int fd = -1;
    bool connected = false;
};

}  // namespace nuvl::Testing
