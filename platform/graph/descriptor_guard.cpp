#include "graph/descriptor_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/root_logger.h"
#include "core/throttle.h"
#include "graph/connection_places.h"

namespace nuv::kelm::ipc {

namespace {

const std::string CLASS_NAME = "VerdanConnector";

// The largest table of descriptor numbers made, whatever the limit.
constexpr long MAX_TRACKED = 1L << 20;

std::atomic<int> guarded{-1};
std::atomic<long> softLimit{0};
// Opened while a listener is guarded: given up for a moment to take a pending connection off
// the queue and close it when no descriptor is left, so that the listener does not spin on it.
std::atomic<int> spare{-1};
// Whether closes are reported: not once the listener is released, as the socket closes them all.
std::atomic<bool> reporting{false};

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

ssize_t SystemSend(int fd, const void* buffer, std::size_t length, int flags)
{
    return static_cast<ssize_t>(::syscall(SYS_sendto, fd, buffer, length, flags, nullptr, 0));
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

void Dropped(const char* why)
{
    unsigned long skipped = 0;
    if (drops.Due(skipped)) {
        NUVL_LOG(3, "[%lu][%s] %s: Dropped a connection: %s (%lu more dropped before)", "Serve", why, skipped);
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

// A connection that ZeroMQ takes off the guarded listener, or -1 with errno set to a failure
// that its listener takes in its stride.
int Admit(int listener, int connection, sockaddr* address, socklen_t* length, int flags)
{
    if (connection < 0) {
        if (errno != EMFILE && errno != ENFILE) {
            // ZeroMQ's listener takes these in its stride, and aborts the process on any other
            // (a connection refused for want of memory, say).
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
                errno != EPROTO) {
                errno = ECONNABORTED;
            }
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
        std::string busy;
        Places::MakeRoom(busy);
        KeepSpare();
        Refused("no descriptor left");
        errno = ECONNABORTED;
        return -1;
    }
    std::string why;
    if (connection >= softLimit.load() - RESERVED_DESCRIPTORS) {
        // The room made goes to the next connection, whose number may be lower.
        std::string busy;
        Places::MakeRoom(busy);
        why = "descriptor " + std::to_string(connection) + " of " + std::to_string(softLimit.load()) +
              " leaves too few for serving";
    } else if (Places::Take(connection, why)) {
        return connection;
    }
    SystemClose(connection);
    Refused(why);
    errno = ECONNABORTED;
    return -1;
}

// ZeroMQ closes a connection whose peer is still there only when it refused what came on it.
void ReportDrop(int fd)
{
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
    if (!Places::Reset(std::min(softLimit.load(), MAX_TRACKED), why)) {
        return false;
    }
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    reporting = true;
    guarded = listener;
    return true;
}

void ReleaseListener()
{
    guarded = -1;
    reporting = false;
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
    if (got <= 0 || (flags & MSG_PEEK) != 0) {
        return got;
    }
    const char* why = nullptr;
    if (!nuv::kelm::ipc::Places::Received(fd, static_cast<const unsigned char*>(buffer), static_cast<std::size_t>(got),
                                          why)) {
        if (why != nullptr) {
            nuv::kelm::ipc::Dropped(why);
        }
        errno = ECONNRESET;
        return -1;
    }
    return got;
}

extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags)
{
    const ssize_t sent = nuv::kelm::ipc::SystemSend(fd, buffer, length, flags);
    if (sent > 0) {
        nuv::kelm::ipc::Places::Sent(fd, static_cast<const unsigned char*>(buffer), static_cast<std::size_t>(sent));
    }
    return sent;
}

extern "C" int close(int fd)
{
    using nuv::kelm::ipc::Places::Left;
    const Left left = nuv::kelm::ipc::Places::Leave(fd);
    if (left == Left::NO_PLACE) {
        return nuv::kelm::ipc::SystemClose(fd);
    }
    if (left == Left::SERVED && nuv::kelm::ipc::reporting.load()) {
        nuv::kelm::ipc::ReportDrop(fd);
    }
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
