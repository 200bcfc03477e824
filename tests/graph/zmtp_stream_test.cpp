#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph/server_bounds.h"
#include "graph/zmtp_stream.h"
#include "support/zmtp_peer.h"

namespace {

using nuv::kelm::ipc::ZmtpStream;
using Peer = nuvl::Testing::ZmtpPeer;
using Way = ZmtpStream::Way;

constexpr std::uint8_t MORE = 1;
constexpr std::uint8_t LONG = 2;
constexpr std::uint8_t COMMAND = 4;

std::string Ready(const std::string& properties = Peer::Property("Socket-Type", "REQ"))
{
    return Peer::Frame("\x05READY" + properties, COMMAND);
}

std::string Opening()
{
    return Peer::Greeting() + Ready();
}

std::string Request(const std::string& body)
{
    return Peer::Frame("", MORE) + Peer::Frame(body, body.size() > 255 ? LONG : 0);
}

// What a stream tells after its bytes.
struct Seen {
    const char* refused = nullptr;
    bool handshakeDone = false;
    std::uint64_t begun = 0;
    std::uint64_t whole = 0;
    std::uint64_t requests = 0;
    bool inMessage = false;

    bool operator==(const Seen& other) const
    {
        return (refused == nullptr) == (other.refused == nullptr) && handshakeDone == other.handshakeDone &&
               begun == other.begun && whole == other.whole && requests == other.requests &&
               inMessage == other.inMessage;
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& seen)
{
    return out << "{refused " << (seen.refused != nullptr ? seen.refused : "no") << ", handshake "
               << seen.handshakeDone << ", begun " << seen.begun << ", whole " << seen.whole << ", requests "
               << seen.requests << ", in a message " << seen.inMessage << "}";
}

// Reads bytes in pieces of at most piece bytes.
Seen ReadAll(Way way, const std::string& bytes, std::size_t piece)
{
    ZmtpStream stream(way);
    Seen seen;
    for (std::size_t at = 0; at < bytes.size() && seen.refused == nullptr; at += piece) {
        const std::string part = bytes.substr(at, piece);
        seen.refused = stream.Read(reinterpret_cast<const unsigned char*>(part.data()), part.size());
    }
    seen.handshakeDone = stream.HandshakeDone();
    seen.begun = stream.MessagesBegun();
    seen.whole = stream.WholeMessages();
    seen.requests = stream.WholeRequests();
    seen.inMessage = stream.InMessage();
    return seen;
}

TEST(ZmtpStream, CountsWholeMessagesAndRequestsEachWayHoweverTheBytesArrive)
{
    const std::string body(300, 'q');
    const std::string ping = Peer::Frame(std::string("\x04PING\0\0", 7), COMMAND);
    const std::string pong = Peer::Frame("\x04PONG", COMMAND);
    struct Case {
        const char* what;
        Way way;
        std::string bytes;
        Seen expected;
    };
    const std::vector<Case> cases = {
        {"the greeting alone", Way::FROM_PEER, Peer::Greeting(), {}},
        {"the handshake", Way::FROM_PEER, Opening(), {nullptr, true, 0, 0, 0, false}},
        {"a request", Way::FROM_PEER, Opening() + Request("{}"), {nullptr, true, 1, 1, 1, false}},
        {"a request of a long body", Way::FROM_PEER, Opening() + Request(body), {nullptr, true, 1, 1, 1, false}},
        {"the envelope and the last frame's header only", Way::FROM_PEER,
         Opening() + Peer::Frame("", MORE) + Peer::Frame(body, LONG).substr(0, 9), {nullptr, true, 1, 0, 0, true}},
        {"a request cut one byte short", Way::FROM_PEER, (Opening() + Request(body)).substr(0, Opening().size() + 310),
         {nullptr, true, 1, 0, 0, true}},
        {"a message without an empty frame", Way::FROM_PEER,
         Opening() + Peer::Frame("x", MORE) + Peer::Frame("y", 0), {nullptr, true, 1, 1, 0, false}},
        {"two requests in flight", Way::FROM_PEER, Opening() + Request("a") + Request("b"),
         {nullptr, true, 2, 2, 2, false}},
        {"heartbeats around and inside a request", Way::FROM_PEER,
         Opening() + ping + Peer::Frame("", MORE) + ping + Peer::Frame("{}", 0) + ping,
         {nullptr, true, 1, 1, 1, false}},
        {"a READY sent as a data frame is the handshake still", Way::FROM_PEER,
         Peer::Greeting() + Peer::Frame("\x05READY", 0) + Request("{}"), {nullptr, true, 1, 1, 1, false}},
        {"the service's greeting, READY, a PONG and a reply", Way::TO_PEER,
         Peer::Greeting() + Ready(Peer::Property("Socket-Type", "ROUTER")) + pong + Request(body),
         {nullptr, true, 1, 1, 1, false}},
        {"a reply half written", Way::TO_PEER, (Peer::Greeting() + Ready() + Request(body)).substr(0, 200),
         {nullptr, true, 1, 0, 0, true}},
        {"PONGs alone are no reply", Way::TO_PEER, Peer::Greeting() + Ready() + pong + pong,
         {nullptr, true, 0, 0, 0, false}},
        {"a greeting of protocol 2", Way::FROM_PEER, Peer::Greeting(2), {"refused", false, 0, 0, 0, false}},
        {"a frame announced past the bound", Way::FROM_PEER,
         Opening() + Peer::Frame("", MORE) + std::string("\x02\0\0\0\0\x7f\xff\xff\xff", 9),
         {"refused", true, 1, 0, 0, true}},
        {"one frame past the count", Way::FROM_PEER,
         [] {
             std::string bytes = Opening();
             for (std::size_t i = 0; i <= nuv::kelm::ipc::MAX_MESSAGE_FRAMES; ++i) {
                 bytes += Peer::Frame("", MORE);
             }
             return bytes;
         }(),
         {"refused", true, 1, 0, 0, true}},
        {"a SUBSCRIBE ends the message that it is in, as a data frame would", Way::FROM_PEER,
         Opening() + Peer::Frame("", MORE) + Peer::Frame("\x09SUBSCRIBE", COMMAND) + Peer::Frame("x", 0),
         {nullptr, true, 2, 2, 1, false}},
        {"a command with more to come begins a message when ZeroMQ passes it on", Way::FROM_PEER,
         Opening() + Peer::Frame("\x06" "CANCELx", COMMAND | MORE), {nullptr, true, 1, 0, 0, true}},
        {"commands passed on within a message count towards its bounds", Way::FROM_PEER,
         [] {
             std::string bytes = Opening() + Peer::Frame("", MORE);
             for (std::size_t i = 1; i < nuv::kelm::ipc::MAX_MESSAGE_FRAMES; ++i) {
                 bytes += Peer::Frame("\x09SUBSCRIBE", COMMAND | MORE);
             }
             return bytes + Peer::Frame("\x06" "CANCEL", COMMAND | MORE);
         }(),
         {"refused", true, 1, 0, 0, true}},
        {"the service's bytes are never refused", Way::TO_PEER,
         Peer::Greeting(2) + Ready() + Peer::Frame("", MORE) + std::string("\x02\0\0\0\0\x7f\xff\xff\xff", 9),
         {nullptr, true, 1, 0, 0, true}},
    };
    for (const auto& test : cases) {
        for (const std::size_t piece : {test.bytes.size() + 1, std::size_t{1}, std::size_t{7}}) {
            EXPECT_EQ(ReadAll(test.way, test.bytes, piece), test.expected) << test.what << ", pieces of " << piece;
        }
    }
}

TEST(ZmtpStream, TheRoutingIdIsTheLastWholeIdentityAndOneOfZeroMqsFormIsRefused)
{
    const auto id = [](const std::string& value) { return Peer::Property("Identity", value); };
    const auto read = [](const std::string& properties) {
        ZmtpStream stream;
        const std::string bytes = Peer::Greeting() + Ready(properties);
        const char* why = stream.Read(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return std::make_pair(why, stream);
    };
    const auto [mineWhy, mine] = read(id("meter"));
    ASSERT_EQ(mineWhy, nullptr);
    EXPECT_TRUE(mine.NamesRoutingId());
    struct Case {
        const char* what;
        std::string properties;
        bool refused;
        bool names;
        bool sameAsMine;
    };
    const std::vector<Case> cases = {
        {"the same id", id("meter"), false, true, true},
        {"another id", id("meter2"), false, true, false},
        {"an id in another case", id("Meter"), false, true, false},
        {"no id", Peer::Property("Socket-Type", "DEALER"), false, false, false},
        {"an empty id", id(""), false, false, false},
        {"an empty id after one of its own", id("meter") + id(""), false, false, false},
        {"the last of two", id("other") + id("meter"), false, true, true},
        {"'identity' is not the name", Peer::Property("identity", "meter"), false, false, false},
        {"an id cut short", id("meter").substr(0, 10), false, false, false},
        {"ZeroMQ's form", id(std::string("\0\x12\x34\x56\x78", 5)), true, true, false},
        {"ZeroMQ's form after one of its own", id("meter") + id(std::string("\0a", 2)), true, true, false},
        {"one of its own after ZeroMQ's form", id(std::string("\0a", 2)) + id("meter"), false, true, true},
    };
    for (const auto& test : cases) {
        const auto [why, stream] = read(test.properties);
        EXPECT_EQ(why != nullptr, test.refused) << test.what;
        EXPECT_EQ(stream.NamesRoutingId(), test.names) << test.what;
        if (test.names && !test.refused) {
            EXPECT_EQ(stream.RoutingIdDigest() == mine.RoutingIdDigest(), test.sameAsMine) << test.what;
        }
    }
}

}  // namespace
