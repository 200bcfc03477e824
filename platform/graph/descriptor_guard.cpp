#include "graph/descriptor_guard.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "core/root_logger.h"
#include "graph/ipc_client.h"

namespace nuv::kelm::ipc {

namespace {

const std::string CLASS_NAME = "VerdanConnector";

std::atomic<int> guarded{-1};
std::atomic<long> softLimit{0};
// Opened while a listener is guarded: given up for a moment to take a pending connection off
// the queue and close it when no descriptor is left, so that the listener does not spin on it.
std::atomic<int> spare{-1};

// One flag per descriptor number: set while it is a connection taken from the guarded listener.
// Made once and never freed, so that a close on any thread may look at it without a lock.
constexpr long MAX_TRACKED = 1L << 20;
std::atomic<std::atomic<bool>*> connections{nullptr};
std::atomic<long> tracked{0};

// The system calls themselves: these run inside the functions that stand in for the C library's.
int SystemClose(int fd)
{
    return static_cast<int>(::syscall(SYS_close, fd));
}

int SystemAccept(int fd, sockaddr* address, socklen_t* length, int flags)
{
    return static_cast<int>(::syscall(SYS_accept4, fd, address, length, flags));
}

// At most one line a second for each kind of event, with the count of those not written.
class Throttle {
public:
    bool Due(unsigned long& skipped)
    {
        const long now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        long last = lastSecond.load();
        if (now == last || !lastSecond.compare_exchange_strong(last, now)) {
            ++suppressed;
            return false;
        }
        skipped = suppressed.exchange(0);
        return true;
    }

private:
    std::atomic<long> lastSecond{-1};
    std::atomic<unsigned long> suppressed{0};
};

Throttle refusals;
Throttle drops;

void Refused(int connection)
{
    unsigned long skipped = 0;
    if (refusals.Due(skipped)) {
        NUVL_LOG(3, "[%lu][%s] %s: Refused a connection: descriptor %d of %ld leaves too few for serving (%lu more refused before)",
                 "Accept", connection, softLimit.load(), skipped);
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
        KeepSpare();
        Refused(-1);
        errno = ECONNABORTED;
        return -1;
    }
    if (connection >= softLimit.load() - RESERVED_DESCRIPTORS) {
        SystemClose(connection);
        Refused(connection);
        errno = ECONNABORTED;
        return -1;
    }
    if (connection < tracked.load()) {
        connections.load()[connection] = true;
    }
    return connection;
}

bool Forget(int fd)
{
    return fd >= 0 && fd < tracked.load() && connections.load()[fd].exchange(false);
}

// ZeroMQ closes a connection whose peer is still there only when it refused what came on it.
void ReportDrop(int fd)
{
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return;  // the peer closed, or the connection failed
    }
    unsigned long skipped = 0;
    if (drops.Due(skipped)) {
        NUVL_LOG(3, "[%lu][%s] %s: Dropped a connection: a frame over %zu bytes, or bytes that are not ZeroMQ's protocol (%lu more dropped before)",
                 "Serve", MAX_FRAME_SIZE, skipped);
    }
}

}  // namespace

long RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            NUVL_LOG(3, "[%lu][%s] %s: Cannot raise the descriptor limit: %s", "RaiseDescriptorLimit",
                     std::strerror(errno));
        }
    }
    // "Unlimited" is beyond any descriptor number.
    const long soft = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1L << 30 ? 1L << 30
                                                                                  : static_cast<long>(limit.rlim_cur);
    softLimit = soft;
    return soft;
}

void GuardListener(int listener)
{
    if (softLimit.load() == 0) {
        RaiseDescriptorLimit();
    }
    if (connections.load() == nullptr) {
        const long size = std::min(softLimit.load(), MAX_TRACKED);
        connections = new std::atomic<bool>[static_cast<std::size_t>(size)]();
        tracked = size;
    }
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    guarded = listener;
}

void ReleaseListener()
{
    guarded = -1;
    for (long fd = 0; fd < tracked.load(); ++fd) {
        connections.load()[fd] = false;
    }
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
