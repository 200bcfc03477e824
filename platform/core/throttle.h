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
        const long now = Window();
        long last = lastWindow.load();
        if (now == last || !lastWindow.compare_exchange_strong(last, now)) {
            ++suppressed;
            return false;
        }
        skipped = suppressed.exchange(0);
        return true;
    }

    // Opens a new window for every throttle of the process, as a new second would: the tests share
    // one process, and each expects the first line of its own events. The service never calls it.
    static void StartNewWindow() { opened.fetch_add(1); }

private:
    // The steady clock's second, moved on by each window opened by hand. Both only grow: a window
    // opened by hand is past every one before it.
    static long Window()
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               opened.load();
    }

    static inline std::atomic<long> opened{0};
    std::atomic<long> lastWindow{-1};
    std::atomic<unsigned long> suppressed{0};
};

}  // namespace nuvl::Log
