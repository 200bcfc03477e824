#pragma once

namespace nuvl::DBusService {

// A server that the bus component stops when the platform ends the run.
class IpcServer {
public:
    virtual ~IpcServer() = default;
    virtual void Stop() = 0;
};

}  // namespace nuvl::DBusService
