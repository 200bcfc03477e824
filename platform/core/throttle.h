#pragma once
// At most one line a second for a kind of event, with the count of those not written.
#include <atomic>
#include <chrono>

namespace nuvl::Log {

class Throttle {
public:
    // Whether a line is due now; skipped is then the count of events since the last line.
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

}  // namespace nuvl::Log
