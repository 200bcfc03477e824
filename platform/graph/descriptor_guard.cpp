#include "graph/descriptor_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "core/root_logger.h"
#include "core/throttle.h"
#include "graph/server_bounds.h"
#include "graph/memory_policy.h"

namespace nuv::kelm::ipc {

namespace {

const std::string CLASS_NAME = "VerdanConnector";

std::atomic<int> guarded{-1};
std::atomic<long> softLimit{0};
// Opened while a listener is guarded: given up for a moment to take a pending connection off
// the queue and close it when no descriptor is left, so that the listener does not spin on it.
std::atomic<int> spare{-1};
std::atomic<long> openConnections{0};

// What has come so far on a connection, as far as the bounds need it: ZeroMQ's protocol 3 is a
// greeting of 64 bytes, then frames of a flags byte, a size of one or eight bytes and the body.
struct Stream {
    enum Phase : std::uint8_t { GREETING, FLAGS, SIZE, BODY };
    // Within the handshake's frame: the command's name, then properties of a name and a value each.
    enum Step : std::uint8_t { NAME, PROPERTY_NAME_SIZE, PROPERTY_NAME, VALUE_SIZE, VALUE_FIRST, VALUE, SKIP };
    Phase phase;
    bool refused;
    bool greeted;      // the handshake's frame has begun
    bool handshaking;  // the frame being read is the handshake's
    bool leaving;      // shut to make room; ZeroMQ has yet to close it
    bool enveloped;    // the message being read has an empty frame, the end of a request's envelope
    std::uint8_t flags;
    std::uint8_t sizeBytesLeft;
    std::uint32_t greetingSeen;
    std::uint32_t frames;
    std::uint64_t value;  // the size being read, then the body's bytes still to come
    std::uint64_t messageBytes;
    Step step;
    std::uint8_t nameSize;
    std::uint8_t matched;  // leading bytes of the name read so far that match the one looked for
    std::uint8_t valueSizeBytes;
    bool identity;         // the property being read names the peer's routing id
    bool zeroFirst;        // its value starts with a zero byte
    bool zeroId;           // the routing id ZeroMQ will take starts with a zero byte
    std::uint32_t left;    // bytes of the name or value still to come
};
// What sending also touches, through atomic_ref: whether a request (a message with an envelope,
// which the server answers) came on the connection after the last bytes sent on it, and when the
// connection last received or sent bytes.
struct Activity {
    std::uint32_t waiting;
    std::int64_t heardNs;
};
constexpr std::uint8_t MORE = 1;
constexpr std::uint8_t LONG_SIZE = 2;
constexpr std::uint8_t COMMAND = 4;
constexpr std::uint32_t GREETING_SIZE = 64;

// One flag, one stream and one activity per descriptor number: the flag is set while it is a
// connection taken from the guarded listener. Made once and never freed, so that a close on any
// thread may look at it without a lock; the streams are read and written by ZeroMQ's I/O thread
// alone.
constexpr long MAX_TRACKED = 1L << 20;
std::atomic<std::atomic<bool>*> connections{nullptr};
std::atomic<Stream*> streams{nullptr};
std::atomic<Activity*> activities{nullptr};
std::atomic<long> tracked{0};
// Connections shut to make room that ZeroMQ has yet to close, and the highest descriptor number a
// connection was given.
std::atomic<long> leavingConnections{0};
std::atomic<int> highestConnection{-1};

// What the functions that stand in for the C library's close and accept4 call: the next definition
// in the lookup, which is the C library's, or a sanitizer's that then calls it, so that the
// sanitizers still see each descriptor taken and closed. Found once the process's objects are made;
// a call before that, or where the lookup has no next definition (a static build), goes to the
// system directly. Receiving and sending go to the system always: they change no descriptor, and
// ThreadSanitizer's own recv, called from here, lost the requests of the connector's clients.
using CloseCall = int (*)(int);
using AcceptCall = int (*)(int, sockaddr*, socklen_t*, int);
std::atomic<CloseCall> nextClose{nullptr};
std::atomic<AcceptCall> nextAccept{nullptr};

template <typename Call>
void FindNext(std::atomic<Call>& next, const char* name)
{
    void* found = ::dlsym(RTLD_NEXT, name);
    if (found != nullptr) {
        next.store(reinterpret_cast<Call>(found), std::memory_order_release);
    }
}

[[maybe_unused]] const bool nextFound = [] {
    FindNext(nextClose, "close");
    FindNext(nextAccept, "accept4");
    return true;
}();

int SystemClose(int fd)
{
    if (const CloseCall next = nextClose.load(std::memory_order_acquire)) {
        return next(fd);
    }
    return static_cast<int>(::syscall(SYS_close, fd));
}

int SystemAccept(int fd, sockaddr* address, socklen_t* length, int flags)
{
    if (const AcceptCall next = nextAccept.load(std::memory_order_acquire)) {
        return next(fd, address, length, flags);
    }
    return static_cast<int>(::syscall(SYS_accept4, fd, address, length, flags));
}

ssize_t SystemReceive(int fd, void* buffer, std::size_t length, int flags)
{
    return static_cast<ssize_t>(::syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr));
}

nuvl::Log::Throttle refusals;
nuvl::Log::Throttle drops;

void Refused(const std::string& why)
{
    unsigned long skipped = 0;
    if (refusals.Due(skipped)) {
        NUVL_LOG(3, "[%lu][%s] %s: Refused a connection: %s (%lu more refused before)", "Accept", why.c_str(), skipped);
    }
}

void Dropped(const std::string& why)
{
    unsigned long skipped = 0;
    if (drops.Due(skipped)) {
        NUVL_LOG(3, "[%lu][%s] %s: Dropped a connection: %s (%lu more dropped before)", "Serve", why.c_str(), skipped);
    }
}

// Another thread may take the number the spare gave up before it is opened again; it is then
// opened again as soon as a descriptor is free.
void KeepSpare()
{
    if (spare.load() >= 0) {
        return;
    }
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int none = -1;
    if (opened >= 0 && !spare.compare_exchange_strong(none, opened)) {
        SystemClose(opened);
    }
}

std::int64_t NowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Heard(Activity& activity)
{
    std::atomic_ref(activity.heardNs).store(NowNs(), std::memory_order_relaxed);
}

nuvl::Log::Throttle roomMade;

// Shuts the connection quiet longest that has no request in progress, so that ZeroMQ closes it and
// its client (a REQ socket connects again by itself) makes way for a new one. False when every
// connection has a request in progress.
bool MakeRoom()
{
    int chosen = -1;
    std::int64_t quietSince = 0;
    for (int fd = 0; fd <= highestConnection.load(); ++fd) {
        if (!connections.load()[fd].load() || streams.load()[fd].leaving) {
            continue;
        }
        Activity& activity = activities.load()[fd];
        int unread = 0;
        int unsent = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0 || ::ioctl(fd, TIOCOUTQ, &unsent) != 0) {
            continue;
        }
        // A request come, or coming, is in progress, unless the client has not read what was sent to it.
        const bool asking = unread > 0 || std::atomic_ref(activity.waiting).load(std::memory_order_relaxed) != 0;
        if (asking && unsent == 0) {
            continue;
        }
        const std::int64_t heard = std::atomic_ref(activity.heardNs).load(std::memory_order_relaxed);
        if (chosen < 0 || heard < quietSince) {
            chosen = fd;
            quietSince = heard;
        }
    }
    if (chosen < 0) {
        return false;
    }
    streams.load()[chosen].leaving = true;
    ++leavingConnections;
    ::shutdown(chosen, SHUT_RDWR);
    unsigned long skipped = 0;
    if (roomMade.Due(skipped)) {
        NUVL_LOG(6, "[%lu][%s] %s: Closed the connection quiet longest, for %lld ms, to make room (%lu more before)",
                 "Accept", static_cast<long long>((NowNs() - quietSince) / 1000000), skipped);
    }
    return true;
}

// A connection that ZeroMQ takes off the guarded listener, or -1 with errno set to a failure
// that its listener takes in its stride.
int Admit(int listener, int connection, sockaddr* address, socklen_t* length, int flags)
{
    if (connection < 0) {
        if (errno != EMFILE && errno != ENFILE) {
            return connection;
        }
        const int freed = spare.exchange(-1);
        if (freed >= 0) {
            SystemClose(freed);
            const int dropped = SystemAccept(listener, address, length, flags);
            if (dropped >= 0) {
                SystemClose(dropped);
            }
        }
        MakeRoom();
        KeepSpare();
        Refused("no descriptor left");
        errno = ECONNABORTED;
        return -1;
    }
    const bool tooHigh = connection >= softLimit.load() - RESERVED_DESCRIPTORS || connection >= tracked.load();
    if (tooHigh || openConnections.load() - leavingConnections.load() >= MAX_CONNECTIONS) {
        // The room made goes to this connection, or, when its number is too high, to the next.
        if (!MakeRoom() || tooHigh) {
            SystemClose(connection);
            Refused(tooHigh ? "descriptor " + std::to_string(connection) + " of " + std::to_string(softLimit.load()) +
                                  " leaves too few for serving"
                            : std::to_string(MAX_CONNECTIONS) +
                                  " connections are served already, each with a request in progress");
            errno = ECONNABORTED;
            return -1;
        }
    }
    streams.load()[connection] = Stream{};
    Activity& activity = activities.load()[connection];
    std::atomic_ref(activity.waiting).store(0, std::memory_order_relaxed);
    Heard(activity);
    connections.load()[connection] = true;
    ++openConnections;
    if (connection > highestConnection.load()) {
        highestConnection = connection;
    }
    NoteActivity();
    return connection;
}

bool Forget(int fd)
{
    if (fd < 0 || fd >= tracked.load() || !connections.load()[fd].exchange(false)) {
        return false;
    }
    --openConnections;
    if (streams.load()[fd].leaving) {
        --leavingConnections;
    }
    NoteActivity();
    return true;
}

// Reads one byte of the handshake's frame as ZeroMQ reads it: the first frame after the greeting,
// whatever its flags, is the command, and each property named "Identity" (case matters) that comes
// whole sets the routing id, the last one winning; an empty one leaves ZeroMQ to make one.
void InspectHandshake(Stream& stream, unsigned char byte)
{
    static constexpr char READY[] = "\x05READY";
    static constexpr char IDENTITY[] = "Identity";
    const auto propertyEnds = [&stream] {
        if (stream.identity) {
            stream.zeroId = stream.zeroFirst;
        }
        stream.step = Stream::PROPERTY_NAME_SIZE;
    };
    switch (stream.step) {
    case Stream::NAME:
        if (byte != static_cast<unsigned char>(READY[stream.matched])) {
            stream.step = Stream::SKIP;  // not READY: ZeroMQ ends the connection itself
        } else if (++stream.matched == sizeof READY - 1) {
            stream.step = Stream::PROPERTY_NAME_SIZE;
        }
        break;
    case Stream::PROPERTY_NAME_SIZE:
        stream.nameSize = byte;
        stream.left = byte;
        stream.matched = 0;
        stream.step = Stream::PROPERTY_NAME;
        break;
    case Stream::PROPERTY_NAME: {
        const std::size_t position = stream.nameSize - stream.left;
        if (stream.matched == position && position < sizeof IDENTITY - 1 &&
            byte == static_cast<unsigned char>(IDENTITY[position])) {
            ++stream.matched;
        }
        --stream.left;
        break;
    }
    case Stream::VALUE_SIZE:
        stream.left = stream.left << 8 | byte;
        --stream.valueSizeBytes;
        break;
    case Stream::VALUE_FIRST:
        stream.zeroFirst = byte == 0;
        stream.step = Stream::VALUE;
        --stream.left;
        break;
    case Stream::VALUE:
        --stream.left;
        break;
    case Stream::SKIP:
        return;
    }
    // A field ends: the step after it.
    if (stream.step == Stream::PROPERTY_NAME && stream.left == 0) {
        stream.identity = stream.nameSize == sizeof IDENTITY - 1 && stream.matched == stream.nameSize;
        stream.step = Stream::VALUE_SIZE;
        stream.valueSizeBytes = 4;
    } else if (stream.step == Stream::VALUE_SIZE && stream.valueSizeBytes == 0) {
        stream.zeroFirst = false;
        if (stream.left == 0) {
            propertyEnds();
        } else {
            stream.step = Stream::VALUE_FIRST;
        }
    } else if (stream.step == Stream::VALUE && stream.left == 0) {
        propertyEnds();
    }
}

// Why what came on the connection passes a bound, or null while it does not.
const char* Inspect(Stream& stream, Activity& activity, const unsigned char* data, std::size_t count)
{
    static const std::string frameTooLarge = "a frame over " + std::to_string(MAX_FRAME_SIZE) + " bytes";
    static const std::string messageTooLarge = "a message over " + std::to_string(MAX_MESSAGE_FRAMES) +
                                               " frames or " + std::to_string(MAX_MESSAGE_SIZE) + " bytes";
    static const char* const notProtocol = "bytes that are not ZeroMQ's protocol 3";
    // A peer may name its own routing id; one that starts with a zero byte may be one that ZeroMQ
    // makes for a later peer, and ZeroMQ ends the process when two peers share one.
    static const char* const zeroId = "a routing id that starts with a zero byte, as ZeroMQ's own do";
    std::size_t at = 0;
    while (at < count) {
        switch (stream.phase) {
        case Stream::GREETING: {
            const unsigned char byte = data[at++];
            const std::uint32_t position = stream.greetingSeen++;
            // The signature's first and last bytes, then the major version.
            if ((position == 0 && byte != 0xFF) || (position == 9 && byte != 0x7F) || (position == 10 && byte < 3)) {
                return notProtocol;
            }
            if (stream.greetingSeen == GREETING_SIZE) {
                stream.phase = Stream::FLAGS;
            }
            break;
        }
        case Stream::FLAGS:
            // ZeroMQ ignores the flags' other bits.
            stream.flags = data[at++];
            stream.sizeBytesLeft = (stream.flags & LONG_SIZE) != 0 ? 8 : 1;
            stream.value = 0;
            stream.phase = Stream::SIZE;
            break;
        case Stream::SIZE:
            stream.value = stream.value << 8 | data[at++];
            if (--stream.sizeBytesLeft != 0) {
                break;
            }
            if (stream.value > MAX_FRAME_SIZE) {
                return frameTooLarge.c_str();
            }
            stream.handshaking = !stream.greeted;
            stream.greeted = true;
            if (!stream.handshaking && (stream.flags & COMMAND) == 0) {
                ++stream.frames;
                stream.messageBytes += stream.value;
                if (stream.frames > MAX_MESSAGE_FRAMES || stream.messageBytes > MAX_MESSAGE_SIZE) {
                    return messageTooLarge.c_str();
                }
                stream.enveloped = stream.enveloped || stream.value == 0;
                if ((stream.flags & MORE) == 0) {
                    if (stream.enveloped) {
                        std::atomic_ref(activity.waiting).store(1, std::memory_order_relaxed);
                    }
                    stream.frames = 0;
                    stream.messageBytes = 0;
                    stream.enveloped = false;
                }
            }
            stream.phase = stream.value != 0 ? Stream::BODY : Stream::FLAGS;
            break;
        case Stream::BODY: {
            if (stream.handshaking) {
                // The handshake is a few bytes: read one at a time.
                InspectHandshake(stream, data[at++]);
                if (--stream.value == 0) {
                    stream.phase = Stream::FLAGS;
                    if (stream.zeroId) {
                        return zeroId;
                    }
                }
                break;
            }
            const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(stream.value, count - at));
            at += skipped;
            stream.value -= skipped;
            if (stream.value == 0) {
                stream.phase = Stream::FLAGS;
            }
            break;
        }
        }
    }
    return nullptr;
}

// False when the bytes just received on fd pass a bound: the connection is then dropped.
bool Received(int fd, const void* data, std::size_t count)
{
    if (fd < 0 || fd >= tracked.load() || !connections.load()[fd].load()) {
        return true;
    }
    Stream& stream = streams.load()[fd];
    if (stream.refused) {
        return false;
    }
    Activity& activity = activities.load()[fd];
    Heard(activity);
    if (const char* why = Inspect(stream, activity, static_cast<const unsigned char*>(data), count)) {
        stream.refused = true;
        Dropped(why);
        return false;
    }
    return true;
}

// Bytes went out on fd: the reply to its request, if it had one, is on its way.
void Sent(int fd)
{
    if (fd < 0 || fd >= tracked.load() || !connections.load()[fd].load()) {
        return;
    }
    Activity& activity = activities.load()[fd];
    std::atomic_ref(activity.waiting).store(0, std::memory_order_relaxed);
    Heard(activity);
}

// ZeroMQ closes a connection whose peer is still there only when it refused what came on it.
void ReportDrop(int fd)
{
    if (streams.load()[fd].refused) {
        return;  // already reported
    }
    char byte = 0;
    const ssize_t got = SystemReceive(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return;  // the peer closed, or the connection failed
    }
    Dropped("bytes that ZeroMQ refused");
}

long CurrentSoftLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1L << 30;
    }
    // "Unlimited" is beyond any descriptor number.
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1L << 30 ? 1L << 30
                                                                         : static_cast<long>(limit.rlim_cur);
}

}  // namespace

long RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            NUVL_LOG(3, "[%lu][%s] %s: Cannot raise the descriptor limit: %s", "RaiseDescriptorLimit",
                     std::strerror(errno));
        }
    }
    return CurrentSoftLimit();
}

bool GuardListener(int listener, std::string& why)
{
    softLimit = CurrentSoftLimit();
    // The lowest free number: every connection comes above it.
    const int lowest = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
    if (lowest >= 0) {
        SystemClose(lowest);
    }
    const long room = softLimit.load() - RESERVED_DESCRIPTORS - std::max(lowest, 0);
    if (room < MIN_CONNECTIONS) {
        why = "the descriptor limit of " + std::to_string(softLimit.load()) + " leaves room for " +
              std::to_string(std::max(room, 0L)) + " connections beside the " + std::to_string(RESERVED_DESCRIPTORS) +
              " descriptors kept for the service's own files; " + std::to_string(MIN_CONNECTIONS) +
              " are needed, so a limit of at least " +
              std::to_string(RESERVED_DESCRIPTORS + std::max(lowest, 0) + MIN_CONNECTIONS);
        return false;
    }
    if (connections.load() == nullptr) {
        const long size = std::min(softLimit.load(), MAX_TRACKED);
        // Pages that stay untouched, and so take no memory, until their descriptors are used.
        void* made = ::mmap(nullptr, static_cast<std::size_t>(size) * sizeof(Stream), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (made == MAP_FAILED) {
            why = std::string("cannot map the connections' table: ") + std::strerror(errno);
            return false;
        }
        void* times = ::mmap(nullptr, static_cast<std::size_t>(size) * sizeof(Activity), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (times == MAP_FAILED) {
            why = std::string("cannot map the connections' table: ") + std::strerror(errno);
            ::munmap(made, static_cast<std::size_t>(size) * sizeof(Stream));
            return false;
        }
        streams = static_cast<Stream*>(made);
        activities = static_cast<Activity*>(times);
        connections = new std::atomic<bool>[static_cast<std::size_t>(size)]();
        tracked = size;
    }
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    guarded = listener;
    return true;
}

void ReleaseListener()
{
    guarded = -1;
    for (long fd = 0; fd < tracked.load(); ++fd) {
        if (connections.load()[fd].exchange(false)) {
            --openConnections;
        }
    }
    leavingConnections = 0;
    const int freed = spare.exchange(-1);
    if (freed >= 0) {
        SystemClose(freed);
    }
}

}  // namespace nuv::kelm::ipc

// These take the place of the C library's functions for the whole process; they only add to what
// the system call does for the guarded listener and the connections taken from it.
extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags)
{
    const int connection = nuv::kelm::ipc::SystemAccept(fd, address, length, flags);
    if (fd < 0 || fd != nuv::kelm::ipc::guarded.load()) {
        return connection;
    }
    return nuv::kelm::ipc::Admit(fd, connection, address, length, flags);
}

extern "C" int accept(int fd, sockaddr* address, socklen_t* length)
{
    return accept4(fd, address, length, 0);
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
    const ssize_t got = nuv::kelm::ipc::SystemReceive(fd, buffer, length, flags);
    if (got > 0 && (flags & MSG_PEEK) == 0 && !nuv::kelm::ipc::Received(fd, buffer, static_cast<std::size_t>(got))) {
        errno = ECONNRESET;
        return -1;
    }
    return got;
}

extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags)
{
    const auto sent = static_cast<ssize_t>(::syscall(SYS_sendto, fd, buffer, length, flags, nullptr, 0));
    if (sent > 0) {
        nuv::kelm::ipc::Sent(fd);
    }
    return sent;
}

extern "C" int close(int fd)
{
    if (!nuv::kelm::ipc::Forget(fd)) {
        return nuv::kelm::ipc::SystemClose(fd);
    }
    nuv::kelm::ipc::ReportDrop(fd);
    const int result = nuv::kelm::ipc::SystemClose(fd);
    nuv::kelm::ipc::KeepSpare();
    return result;
}

namespace nuv::kelm::ipc {

bool ReplacementsInEffect()
{
    // What ZeroMQ's calls resolve to is what the global lookup finds first.
    return ::dlsym(RTLD_DEFAULT, "accept4") == reinterpret_cast<void*>(&::accept4) &&
           ::dlsym(RTLD_DEFAULT, "accept") == reinterpret_cast<void*>(&::accept) &&
           ::dlsym(RTLD_DEFAULT, "recv") == reinterpret_cast<void*>(&::recv) &&
           ::dlsym(RTLD_DEFAULT, "send") == reinterpret_cast<void*>(&::send) &&
           ::dlsym(RTLD_DEFAULT, "close") == reinterpret_cast<void*>(&::close);
}

}  // namespace nuv::kelm::ipc
