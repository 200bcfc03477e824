#include "graph/zmtp_stream.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "graph/server_bounds.h"

namespace nuv::kelm::ipc {

namespace {

constexpr unsigned char MORE = 1;
constexpr unsigned char LONG_SIZE = 2;
constexpr unsigned char COMMAND = 4;
constexpr std::uint32_t GREETING_SIZE = 64;
constexpr char READY[] = "\x05READY";
constexpr char IDENTITY[] = "Identity";
// The commands that ZeroMQ hands on to the socket as frames of a message, each as its name's size
// and the name.
constexpr std::string_view SUBSCRIBE = "\x09SUBSCRIBE";
constexpr std::string_view CANCEL = "\x06" "CANCEL";
constexpr std::uint8_t IDENTITY_SIZE = sizeof IDENTITY - 1;
constexpr std::uint64_t DIGEST_START = 14695981039346656037ULL;
constexpr std::uint64_t DIGEST_PRIME = 1099511628211ULL;

const char* const NOT_PROTOCOL = "bytes that are not ZeroMQ's protocol 3";
// A peer may name its own routing id; one that starts with a zero byte may be one that ZeroMQ makes
// for a later peer, and ZeroMQ ends the process when two peers share one.
const char* const ZERO_ID = "a routing id that starts with a zero byte, as ZeroMQ's own do";
const std::string FRAME_TOO_LARGE = "a frame over " + std::to_string(MAX_FRAME_SIZE) + " bytes";
const std::string MESSAGE_TOO_LARGE = "a message over " + std::to_string(MAX_MESSAGE_FRAMES) + " frames or " +
                                      std::to_string(MAX_MESSAGE_SIZE) + " bytes";

}  // namespace

const char* ZmtpStream::Read(const unsigned char* data, std::size_t count)
{
    const bool fromPeer = way == Way::FROM_PEER;
    std::size_t at = 0;
    const char* why = nullptr;
    while (at < count && why == nullptr) {
        switch (phase) {
        case Phase::REFUSED:
            return refusal;
        case Phase::GREETING: {
            const unsigned char byte = data[at++];
            const std::uint32_t position = greetingSeen++;
            // The signature's first and last bytes, then the major version.
            if (fromPeer &&
                ((position == 0 && byte != 0xFF) || (position == 9 && byte != 0x7F) || (position == 10 && byte < 3))) {
                why = NOT_PROTOCOL;
            } else if (greetingSeen == GREETING_SIZE) {
                phase = Phase::FLAGS;
            }
            break;
        }
        case Phase::FLAGS: {
            // ZeroMQ ignores the flags' other bits.
            const unsigned char flags = data[at++];
            command = (flags & COMMAND) != 0;
            last = (flags & MORE) == 0;
            sizeBytesLeft = (flags & LONG_SIZE) != 0 ? 8 : 1;
            frameLeft = 0;
            phase = Phase::SIZE;
            break;
        }
        case Phase::SIZE:
            frameLeft = frameLeft << 8 | data[at++];
            if (--sizeBytesLeft == 0) {
                why = FrameBegins();
            }
            break;
        case Phase::BODY:
            if (inHandshake && fromPeer) {
                // The handshake is a few bytes: read one at a time.
                ReadHandshake(data[at++]);
                --frameLeft;
            } else if (command && !inHandshake && commandHeadSeen < CommandHeadSize()) {
                // A command's name is a few bytes too.
                commandHead[commandHeadSeen++] = data[at++];
                --frameLeft;
                if (commandHeadSeen == CommandHeadSize() && PassedOn()) {
                    why = MessageFrame();
                }
            } else {
                const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft, count - at));
                at += skipped;
                frameLeft -= skipped;
            }
            if (frameLeft == 0 && why == nullptr) {
                why = FrameEnds();
            }
            break;
        }
    }
    if (why != nullptr) {
        phase = Phase::REFUSED;
        refusal = why;
    }
    return why;
}

const char* ZmtpStream::FrameBegins()
{
    const bool fromPeer = way == Way::FROM_PEER;
    if (fromPeer && frameLeft > MAX_FRAME_SIZE) {
        return FRAME_TOO_LARGE.c_str();
    }
    frameSize = frameLeft;
    commandHeadSeen = 0;
    frameInMessage = false;
    // ZeroMQ takes the first frame after the greeting for the handshake, whatever its flags.
    inHandshake = !handshakeDone;
    // A command is part of a message only once its name tells that ZeroMQ passes it on.
    if (!inHandshake && !command) {
        if (const char* why = MessageFrame()) {
            return why;
        }
    }
    if (frameLeft == 0) {
        return FrameEnds();
    }
    phase = Phase::BODY;
    return nullptr;
}

// Counts the frame being read towards its message, as ZeroMQ holds it until the message is whole.
const char* ZmtpStream::MessageFrame()
{
    frameInMessage = true;
    messagesBegun += messageFrames == 0 ? 1 : 0;
    ++messageFrames;
    messageBytes += frameSize;
    if (way == Way::FROM_PEER && (messageFrames > MAX_MESSAGE_FRAMES || messageBytes > MAX_MESSAGE_SIZE)) {
        return MESSAGE_TOO_LARGE.c_str();
    }
    // A command passed on is never empty.
    enveloped = enveloped || frameSize == 0;
    return nullptr;
}

// As ZeroMQ tells a command that it passes on from one that it drops: the name's size, a body at
// least that long, and the name itself.
bool ZmtpStream::PassedOn() const
{
    if (commandHeadSeen == 0 || frameSize < std::uint64_t{commandHead[0]} + 1) {
        return false;
    }
    const std::string_view head(reinterpret_cast<const char*>(commandHead), commandHeadSeen);
    return head.substr(0, SUBSCRIBE.size()) == SUBSCRIBE || head.substr(0, CANCEL.size()) == CANCEL;
}

const char* ZmtpStream::FrameEnds()
{
    phase = Phase::FLAGS;
    if (inHandshake) {
        inHandshake = false;
        handshakeDone = true;
        return namesRoutingId && routingIdZeroFirst ? ZERO_ID : nullptr;
    }
    if (frameInMessage && last) {
        ++wholeMessages;
        wholeRequests += enveloped ? 1 : 0;
        messageFrames = 0;
        messageBytes = 0;
        enveloped = false;
    }
    return nullptr;
}

// Reads the handshake as ZeroMQ does: each property named "Identity" (case matters) that comes
// whole sets the routing id, the last one winning; an empty one leaves ZeroMQ to make one.
void ZmtpStream::ReadHandshake(unsigned char byte)
{
    switch (step) {
    case Step::NAME:
        if (byte != static_cast<unsigned char>(READY[matched])) {
            step = Step::SKIP;  // not READY: ZeroMQ ends the connection itself
        } else if (++matched == sizeof READY - 1) {
            step = Step::PROPERTY_NAME_SIZE;
        }
        return;
    case Step::PROPERTY_NAME_SIZE:
        nameSize = byte;
        nameLeft = byte;
        matched = 0;
        step = Step::PROPERTY_NAME;
        break;
    case Step::PROPERTY_NAME: {
        const std::uint8_t position = nameSize - nameLeft;
        if (matched == position && position < IDENTITY_SIZE && byte == static_cast<unsigned char>(IDENTITY[position])) {
            ++matched;
        }
        --nameLeft;
        break;
    }
    case Step::VALUE_SIZE:
        valueSize = valueSize << 8 | byte;
        if (--valueSizeBytes == 0) {
            valueLeft = valueSize;
            valueDigest = DIGEST_START;
            if (valueLeft == 0) {
                PropertyEnds();
            } else {
                step = Step::VALUE;
            }
        }
        return;
    case Step::VALUE:
        if (valueLeft == valueSize) {
            valueZeroFirst = byte == 0;
        }
        valueDigest = (valueDigest ^ byte) * DIGEST_PRIME;
        if (--valueLeft == 0) {
            PropertyEnds();
        }
        return;
    case Step::SKIP:
        return;
    }
    if (step == Step::PROPERTY_NAME && nameLeft == 0) {
        identityProperty = nameSize == IDENTITY_SIZE && matched == IDENTITY_SIZE;
        step = Step::VALUE_SIZE;
        valueSizeBytes = 4;
        valueSize = 0;
    }
}

void ZmtpStream::PropertyEnds()
{
    if (identityProperty) {
        namesRoutingId = valueSize != 0;
        routingIdZeroFirst = namesRoutingId && valueZeroFirst;
        routingIdDigest = valueDigest ^ valueSize;
    }
    step = Step::PROPERTY_NAME_SIZE;
}

}  // namespace nuv::kelm::ipc
