#pragma once
// One way of a connection's ZeroMQ conversation (protocol 3: a greeting of 64 bytes, then frames
// of a flags byte, a size of one or eight bytes and the body), read as far as the connector's
// places need it: where whole messages begin and end, which of them are requests, and whom the
// peer says it is. It keeps no bytes, only counts and the state of the frame being read.
#include <cstddef>
#include <cstdint>

namespace nuv::kelm::ipc {

class ZmtpStream {
public:
    enum class Way : std::uint8_t { FROM_PEER, TO_PEER };

    explicit ZmtpStream(Way way = Way::FROM_PEER) : way(way) {}

    // Reads the next bytes that went this way. From the peer, null while they keep within the
    // bounds and speak protocol 3, else why not; the stream then reads nothing more. The service's
    // own bytes are never refused.
    const char* Read(const unsigned char* data, std::size_t count);

    // The first frame after the greeting, which ZeroMQ takes for the handshake whatever its flags,
    // has come whole.
    bool HandshakeDone() const { return handshakeDone; }
    // From the peer, once the handshake is done: whether it named a routing id of its own (the
    // last whole property named exactly "Identity", when not empty), and a digest of that id.
    bool NamesRoutingId() const { return namesRoutingId; }
    std::uint64_t RoutingIdDigest() const { return routingIdDigest; }

    // Messages begun and come whole, as ZeroMQ hands them on: data frames and the commands that it
    // passes on as data (SUBSCRIBE and CANCEL), which end a message as a data frame does; it drops
    // every other command (PING, PONG, unknown or malformed ones) as if it never came. Of the whole
    // messages, the requests: those with an empty frame, the end of a request's envelope, which the
    // service answers with one message.
    std::uint64_t MessagesBegun() const { return messagesBegun; }
    std::uint64_t WholeMessages() const { return wholeMessages; }
    std::uint64_t WholeRequests() const { return wholeRequests; }
    // A message has begun and is not whole yet.
    bool InMessage() const { return messagesBegun != wholeMessages; }

private:
    enum class Phase : std::uint8_t { GREETING, FLAGS, SIZE, BODY, REFUSED };
    // Within the handshake: the command's name, then properties of a name and a value each.
    enum class Step : std::uint8_t { NAME, PROPERTY_NAME_SIZE, PROPERTY_NAME, VALUE_SIZE, VALUE, SKIP };

    const char* FrameBegins();
    const char* FrameEnds();
    const char* MessageFrame();
    bool PassedOn() const;
    std::uint64_t CommandHeadSize() const { return frameSize < COMMAND_HEAD_SIZE ? frameSize : COMMAND_HEAD_SIZE; }
    void ReadHandshake(unsigned char byte);
    void PropertyEnds();

    Way way;
    Phase phase = Phase::GREETING;
    const char* refusal = nullptr;
    bool handshakeDone = false;
    bool inHandshake = false;     // the frame being read is the handshake
    bool command = false;         // the frame being read is a command
    bool frameInMessage = false;  // the frame being read is part of a message, as ZeroMQ hands it on
    bool last = false;            // the frame being read ends its message
    bool enveloped = false;       // the message being read has an empty frame
    std::uint8_t sizeBytesLeft = 0;
    std::uint32_t greetingSeen = 0;
    std::uint64_t frameLeft = 0;  // the size being read, then the body's bytes still to come
    std::uint64_t frameSize = 0;
    // A command's first bytes: its name's size and the name, which tell whether ZeroMQ passes it on.
    static constexpr std::uint8_t COMMAND_HEAD_SIZE = 10;
    unsigned char commandHead[COMMAND_HEAD_SIZE] = {};
    std::uint8_t commandHeadSeen = 0;
    std::uint32_t messageFrames = 0;
    std::uint64_t messageBytes = 0;
    std::uint64_t messagesBegun = 0;
    std::uint64_t wholeMessages = 0;
    std::uint64_t wholeRequests = 0;

    Step step = Step::NAME;
    std::uint8_t matched = 0;  // leading bytes of a name that match the one looked for
    std::uint8_t nameLeft = 0;
    std::uint8_t nameSize = 0;
    std::uint8_t valueSizeBytes = 0;
    bool identityProperty = false;  // the property being read is "Identity"
    std::uint32_t valueLeft = 0;
    std::uint32_t valueSize = 0;
    bool valueZeroFirst = false;
    std::uint64_t valueDigest = 0;
    bool namesRoutingId = false;
    bool routingIdZeroFirst = false;
    std::uint64_t routingIdDigest = 0;
};

}  // namespace nuv::kelm::ipc
