#include "graph/socket_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/folders.h"
#include "core/paths.h"
#include "graph/ipc_client.h"

namespace nuv::kelm::ipc {

namespace {

constexpr mode_t DIRECTORY_MODE = 0750;
constexpr mode_t SOCKET_MODE = 0660;
// Whoever holds the lock keeps every other server out: the owner alone may open it.
constexpr mode_t LOCK_MODE = 0600;

std::string Failure(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

SocketPlace::~SocketPlace()
{
    if (lock >= 0) {
        // Our socket file goes before the lock that marks it as live.
        ::unlinkat(folder, name.c_str(), 0);
        ::close(lock);
    }
    if (listener >= 0) {
        ::close(listener);
    }
    if (folder >= 0) {
        ::close(folder);
    }
}

bool SocketPlace::Open(const std::string& module, const std::string& extension, std::string& why)
{
    path = SocketPath(module, extension);
    name = extension + ".ipc";
    folder = nuvl::Utilities::Folders::Open(nuvl::Unit::Path::Resolve(""), "run/nuvl/" + module, DIRECTORY_MODE, why);
    if (folder < 0) {
        return false;
    }
    // The lock marks a live server: binding would silently take the socket file from it. A dead
    // server's lock is gone with its process, so its stale socket file may be replaced.
    const std::string lockName = name + ".lock";
    lock = ::openat(folder, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, LOCK_MODE);
    if (lock < 0) {
        why = Failure("cannot open", path + ".lock");
        return false;
    }
    struct stat info {};
    if (::fstat(lock, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        ::fchmod(lock, LOCK_MODE) != 0) {
        why = path + ".lock is not a file of this user's";
        ::close(std::exchange(lock, -1));
        return false;
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        why = path + " is served by another process";
        ::close(std::exchange(lock, -1));
        return false;
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        why = "path too long for a socket: " + path;
        return false;
    }
    path.copy(address.sun_path, path.size());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        why = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    // The lock is held: a file left at the path is a dead server's.
    ::unlinkat(folder, name.c_str(), 0);
    // Binding makes the file with the socket's mode less the umask, so that mode is set before the
    // bind (changing the umask instead would change it for every thread); the exact mode is set
    // after, through the file itself. The folder is the service's own: nobody else can swap the name.
    if (::fchmod(listener, SOCKET_MODE) != 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        why = Failure("cannot bind", path);
        return false;
    }
    const int file = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const bool made = file >= 0 && ::fstat(file, &info) == 0 && S_ISSOCK(info.st_mode) &&
                      nuvl::Utilities::Folders::SetMode(file, SOCKET_MODE);
    if (file >= 0) {
        ::close(file);
    }
    if (!made || ::listen(listener, SOMAXCONN) != 0) {
        why = Failure("cannot listen on", path);
        return false;
    }
    return true;
}

int SocketPlace::TakeListener()
{
    return std::exchange(listener, -1);
}

}  // namespace nuv::kelm::ipc
