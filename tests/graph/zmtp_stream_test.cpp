/*
 * Feeds bytes of ZeroMQ's wire protocol to ZmtpStream and checks what it counts, when it refuses
 * and which routing id it holds. Small builders make handshakes and frames, ReadAll passes them in
 * pieces to a fresh stream, and the outcome comes back as one Seen that is compared as a whole. A
 * fixed table covers both directions, random sequences go both to the stream and to a live ROUTER
 * socket whose deliveries must agree, and a last test varies the Identity properties of the
 * handshake. The first frame after the greeting is taken as the handshake, so bytes meant as
 * messages must follow both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "graph/server_bounds.h"
#include "graph/zmtp_stream.h"
#include "support/bounds.h"
#include "support/rrd_fixture.h"
#include "support/zmtp_peer.h"

namespace {

using nuv::kelm::ipc::ZmtpStream;
using Peer = nuvl::Testing::ZmtpPeer;
using Way = ZmtpStream::Way;

// Bits of a frame's first byte, combined with |: a command with more to come carries COMMAND |
// MORE, which is 5. LONG selects a size of eight bytes in place of one.
constexpr std::uint8_t MORE = 1;
constexpr std::uint8_t LONG = 2;
constexpr std::uint8_t COMMAND = 4;

std::string Ready(const std::string& properties = Peer::Property("Socket-Type", "REQ"))
{
    // A command's body starts with the length of its name, here 5 for READY, and the properties
    // follow it directly.
    return Peer::Frame("\x05READY" + properties, COMMAND);
}

std::string Opening()
{
    return Peer::Greeting() + Ready();
}

// An empty frame marks the envelope, and the body closes the message because it lacks MORE. One
// size byte reaches 255, so a body of 255 bytes stays short while one of 256 needs LONG.
std::string Request(const std::string& body)
{
    return Peer::Frame("", MORE) + Peer::Frame(body, body.size() > 255 ? LONG : 0);
}

// What a stream tells after its bytes.
struct Seen {
    // Null while nothing was refused. The text is still printed after ReadAll's stream is gone, so
    // it must outlive that stream.
    const char* refused = nullptr;
    bool handshakeDone = false;
    std::uint64_t begun = 0;
    std::uint64_t whole = 0;
    std::uint64_t requests = 0;
    bool inMessage = false;

    bool operator==(const Seen& other) const
    {
        // Only whether there was a refusal is compared, not its wording, so a table can write
        // "refused" for whatever reason the stream gives.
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

// Reads bytes in pieces of at most nextPiece() bytes each.
Seen ReadAll(Way way, const std::string& bytes, const std::function<std::size_t()>& nextPiece)
{
    ZmtpStream stream(way);
    Seen seen;
    // Reading stops at the first refusal and the rest of the bytes is never passed on. nextPiece
    // must not return 0, since an empty part would leave the position where it is and the loop
    // would not end.
    for (std::size_t at = 0; at < bytes.size() && seen.refused == nullptr;) {
        // substr shortens the last piece to what is left, so a piece size beyond the end is fine.
        const std::string part = bytes.substr(at, nextPiece());
        at += part.size();
        seen.refused = stream.Read(reinterpret_cast<const unsigned char*>(part.data()), part.size());
    }
    // Taken after a refusal as well, so the tables can also state how far the counts had come by
    // then.
    seen.handshakeDone = stream.HandshakeDone();
    seen.begun = stream.MessagesBegun();
    seen.whole = stream.WholeMessages();
    seen.requests = stream.WholeRequests();
    seen.inMessage = stream.InMessage();
    return seen;
}

TEST(ZmtpStream, CountsWholeMessagesAndRequestsEachWayHoweverTheBytesArrive)
{
    // Longer than 255 bytes, so that Request has to use the long size.
    const std::string body(300, 'q');
    // The explicit length of 7 keeps the two zero bytes after the name, at which a plain literal
    // would end: 1 for the length byte, 4 for PING and 2 zeros.
    const std::string ping = Peer::Frame(std::string("\x04PING\0\0", 7), COMMAND);
    const std::string pong = Peer::Frame("\x04PONG", COMMAND);
    struct Case {
        const char* what;
        Way way;
        std::string bytes;
        Seen expected;
    };
    // Expected values are in the order of Seen's fields. The cut positions follow from the frame
    // sizes: an empty frame takes 2 bytes and the 300 byte body 1 + 8 + 300 = 309, so a whole
    // request is 311 and 310 is one short. Likewise 9 bytes of the last frame are its flags and
    // size without any body. The oversized frame announces 0x7fffffff bytes and sends none, so a
    // refusal can come from the header alone.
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
             // With <= the loop adds MAX_MESSAGE_FRAMES + 1 frames, all with more to come, so the
             // message stays open and the last one crosses the bound.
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
             // Starting at 1 counts the empty frame already added. The message then holds exactly
             // MAX_MESSAGE_FRAMES frames, and the CANCEL added on return is the one too many.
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
        // Everything at once, byte by byte, and in sevens, which lets headers and bodies fall
        // across the borders of pieces. The counts must not depend on the cuts.
        for (const std::size_t piece : {test.bytes.size() + 1, std::size_t{1}, std::size_t{7}}) {
            EXPECT_EQ(ReadAll(test.way, test.bytes, [piece] { return piece; }), test.expected)
                << test.what << ", pieces of " << piece;
        }
    }
}

// A frame that a peer may send after the handshake, and how a failure names it.
struct RandomFrame {
    std::string what;
    std::string bytes;
};

// Data and commands of every sort (heartbeats, subscriptions, unknown and malformed ones), with and
// without more to come, of either size encoding, and now and then a body too long for a short size.
RandomFrame MakeRandomFrame(std::mt19937& random)
{
    // Draws an index from 0 to count - 1. A count of 0 would wrap round, so callers pass at least
    // 1.
    const auto pick = [&random](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    };
    // One time in eight the tail has 256 to 319 bytes, which forces the long size; otherwise it
    // has 0 to 3.
    const std::string tail = pick(8) == 0 ? std::string(256 + pick(64), 't') : std::string(pick(4), 't');
    struct Kind {
        const char* what;
        bool command;
        std::string body;
    };
    // Data fills four of the twelve entries, two of them empty, so that envelopes come up often.
    // PING takes at most 16 bytes of the tail, the most that the protocol allows for its context.
    // CANCEL is split from its length byte because C and A are hex digits and would be read as
    // part of the escape.
    const std::vector<Kind> kinds = {
        {"data", false, tail},
        {"data", false, ""},
        {"data", false, tail},
        {"data", false, ""},
        {"PING", true, std::string("\x04PING\0\0", 7) + tail.substr(0, 16)},
        {"PONG", true, "\x04PONG"},
        {"SUBSCRIBE", true, "\x09SUBSCRIBE" + tail},
        {"CANCEL", true, "\x06" "CANCEL" + tail},
        {"an unknown command", true, "\x05HELLO"},
        {"a name past the command's end", true, "\x09SUBSCRIB"},
        {"SUBSCRIBE's name cut short", true, "\x08SUBSCRIB"},
        {"an empty command", true, ""},
    };
    const Kind& kind = kinds[pick(kinds.size())];
    const bool more = pick(2) == 0;
    // A short body gets the long size one time in four, which is valid and must be read the same.
    // A body above 255 bytes makes no draw here, so changing this condition shifts every later
    // draw of a seed.
    const bool longSize = kind.body.size() > 255 || pick(4) == 0;
    const std::string what = std::string(kind.what) + " of " + std::to_string(kind.body.size()) + " bytes" +
                             (more ? ", more" : ", last") + (longSize ? ", long size" : "");
    return {what, Peer::Frame(kind.body, static_cast<std::uint8_t>((kind.command ? COMMAND : 0) | (more ? MORE : 0) |
                                                                   (longSize ? LONG : 0)))};
}

// The server relies on the stream to tell where ZeroMQ's ROUTER sees a message begin and end, so
// the same bytes go to both and what each counts must agree, whatever ZeroMQ does with commands.
TEST(ZmtpStream, CountsMessagesAndRequestsWhereARealRouterDeliversThem)
{
    constexpr std::uint32_t SEED = 20250531;
    constexpr int SEQUENCES = 3000;
    constexpr std::size_t REPORTED = 10;
    // Few enough that no message passes the stream's bound of frames, commands counted or not.
    constexpr std::size_t MOST_FRAMES = nuv::kelm::ipc::MAX_MESSAGE_FRAMES - 2;

    const nuvl::Testing::TempStore folder;
    const std::string path = folder.Root() + "/router.ipc";
    zmq::context_t context(1);
    // One ROUTER serves all sequences, and each sequence connects to it anew.
    zmq::socket_t router(context, zmq::socket_type::router);
    router.bind("ipc://" + path);

    const std::string handshake = Ready(Peer::Property("Socket-Type", "DEALER"));
    // Each difference with its sequence's length: the shortest are the easiest to read.
    std::vector<std::pair<std::size_t, std::string>> differences;
    for (int index = 0; index < SEQUENCES; ++index) {
        // A generator of its own, so that a failing sequence can be replayed alone.
        std::mt19937 random(SEED + static_cast<std::uint32_t>(index));
        std::string frames;
        std::string description;
        const auto count = std::uniform_int_distribution<std::size_t>(1, MOST_FRAMES)(random);
        for (std::size_t i = 0; i < count; ++i) {
            const RandomFrame frame = MakeRandomFrame(random);
            frames += frame.bytes;
            description += "\n  " + frame.what;
        }
        // Closes whatever message is open, and tells the ROUTER's side that all has come.
        const std::string sentinel = "end-" + std::to_string(index);
        // Random data bodies are empty or made of 't' only, so none can be taken for the sentinel.
        // The index in it tells this sequence's end from that of another.
        frames += Peer::Frame(sentinel, 0);
        description += "\n  data \"" + sentinel + "\", last";

        // Starts at 1 because ReadAll needs progress with each piece. The cuts come from the same
        // generator as the frames, so the seed and index reproduce them too.
        std::uniform_int_distribution<std::size_t> pieces(1, 64);
        const Seen ours =
            ReadAll(Way::FROM_PEER, Peer::Greeting() + handshake + frames, [&] { return pieces(random); });

        // The handshake is set as done and nothing as refused or open beforehand: ZeroMQ must
        // accept each sequence, and the sentinel leaves no message open. Only the three counts are
        // filled in below.
        Seen theirs{nullptr, true, 0, 0, 0, false};
        bool ended = false;
        {
            // Greet waits for ZeroMQ's greeting: frames that come along with the peer's greeting can
            // have ZeroMQ drop the connection.
            Peer peer(path, false);
            ASSERT_TRUE(peer.Greet(handshake + frames)) << "sequence " << index;
            const auto deadline = std::chrono::steady_clock::now() + nuvl::Testing::WAIT_BOUND;
            zmq::pollitem_t item{router.handle(), 0, ZMQ_POLLIN, 0};
            while (!ended && std::chrono::steady_clock::now() < deadline) {
                // Waits in slices of 100 ms, so that the deadline is looked at again even when
                // nothing arrives.
                if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) == 0) {
                    continue;
                }
                std::vector<zmq::message_t> parts;
                // ZeroMQ delivers a message of several parts as a whole, so once the first part is
                // readable the others can be taken without waiting.
                do {
                    parts.emplace_back();
                    ASSERT_TRUE(router.recv(parts.back(), zmq::recv_flags::dontwait));
                } while (parts.back().more());
                // After the routing id that the ROUTER puts first.
                const bool enveloped = std::any_of(parts.begin() + 1, parts.end(),
                                                   [](const zmq::message_t& part) { return part.size() == 0; });
                // A ROUTER hands over whole messages only, so begun and whole rise together.
                ++theirs.begun;
                ++theirs.whole;
                theirs.requests += enveloped ? 1 : 0;
                // The sentinel may be the last part of a message that random frames left open, so
                // only the last part is compared. The size check keeps the routing id from being
                // taken for it.
                ended = parts.size() > 1 && parts.back().to_string() == sentinel;
            }
            ASSERT_TRUE(ended) << "ZeroMQ "
                               << (peer.ClosedByServer(std::chrono::milliseconds(100)) ? "dropped the connection"
                                                                                        : "delivered nothing more")
                               << " before the end, seed " << SEED << ", sequence " << index << ":" << description;
        }
        if (!(ours == theirs)) {
            std::ostringstream difference;
            difference << "the stream saw " << ours << ", ZeroMQ " << theirs << ", seed " << SEED << ", sequence "
                       << index << ":" << description;
            differences.emplace_back(count, difference.str());
        }
    }
    // Stable, so sequences of equal length stay in the order of their index.
    std::stable_sort(differences.begin(), differences.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < differences.size() && i < REPORTED; ++i) {
        ADD_FAILURE() << differences[i].second;
    }
    EXPECT_TRUE(differences.empty()) << differences.size() << " of " << SEQUENCES
                                     << " sequences differ, the shortest shown";
}

TEST(ZmtpStream, TheRoutingIdIsTheLastWholeIdentityAndOneOfZeroMqsFormIsRefused)
{
    // A property is one byte of name length, the name, four bytes of value length and the value.
    const auto id = [](const std::string& value) { return Peer::Property("Identity", value); };
    const auto read = [](const std::string& properties) {
        ZmtpStream stream;
        const std::string bytes = Peer::Greeting() + Ready(properties);
        const char* why = stream.Read(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // The stream is returned with the verdict, so that its routing id can be examined after
        // the bytes are gone.
        return std::make_pair(why, stream);
    };
    // The stream that the cases below are compared with; it must be accepted, or the digests would
    // mean nothing.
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
    // The last whole property decides, both for the id and for the refusal: a form of ZeroMQ's
    // own, which starts with a zero byte, is refused when it comes last and passes when another id
    // follows it. An empty id replaces an earlier one and leaves none. Cutting id("meter") to 10
    // bytes keeps 1 + 8 bytes of name and one of the four length bytes, so that property is not
    // whole and is not counted.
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
        // Digests are compared only where an id was named and accepted; in the other cases
        // sameAsMine is not looked at.
        if (test.names && !test.refused) {
            EXPECT_EQ(stream.RoutingIdDigest() == mine.RoutingIdDigest(), test.sameAsMine) << test.what;
        }
    }
}

}  // namespace
