#pragma once
// Clients that keep asking and never read: DEALERs with a receive queue of one, so that their replies
// pile up on the server's side.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nuvl::Testing {

class NeverReading {
public:
    // Each of count clients sends request, behind an empty delimiter, every period until the object
    // goes; a request that finds the client's own queue full is not sent.
    NeverReading(const std::string& socketPath, int count, const std::string& request,
                 std::chrono::milliseconds period);
    ~NeverReading();
    NeverReading(const NeverReading&) = delete;
    NeverReading& operator=(const NeverReading&) = delete;

private:
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
};

}  // namespace nuvl::Testing
