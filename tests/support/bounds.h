#pragma once
// How long a test waits for what should come before it calls it a failure.
#include <chrono>
#include <thread>

namespace nuvl::Testing {

// Long enough for the slowest build, ThreadSanitizer's, on a busy machine of two cores: a test that
// passes never waits it out. A wait that a passing test sees through (for silence) is short instead.
inline constexpr std::chrono::seconds WAIT_BOUND{60};

// Asks done() every few milliseconds until it holds or the bound has passed; whether it held.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds bound = WAIT_BOUND)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace nuvl::Testing
