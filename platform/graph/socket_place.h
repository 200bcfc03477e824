#pragma once
// Where the connector listens: its folders, its lock and its socket file, none of which anyone
// but the service's own user or root may have made or may change.
#include <string>

namespace nuv::kelm::ipc {

class SocketPlace {
public:
    SocketPlace() = default;
    ~SocketPlace();
    SocketPlace(const SocketPlace&) = delete;
    SocketPlace& operator=(const SocketPlace&) = delete;

    // Makes the folders of the socket of module and extension under NUVL_ROOT, takes its lock and
    // listens there. False with why set when a folder there is not to be trusted, another server
    // holds the lock, or the socket cannot be made.
    bool Open(const std::string& module, const std::string& extension, std::string& why);
    // The listening socket, whose closing passes to the caller.
    int TakeListener();
    const std::string& Path() const { return path; }

private:
    int folder = -1;
    int lock = -1;
    int listener = -1;
    std::string path;
    std::string name;
};

}  // namespace nuv::kelm::ipc
