/*
 * Answers the time from the system clock or from a test's override. The override is process-wide
 * state, shared by all DateTime objects and threads.
 */
#include "datetime/date_time.h"

#include <atomic>
#include <ctime>

namespace nuvl::DateTime {

namespace {
enum class ClockMode { System, Fixed, Unavailable };
std::atomic<ClockMode> clockMode{ClockMode::System};
std::atomic<unsigned long long> fixedTime{0};
}  // namespace

bool DateTime::GetTime(unsigned long long& secondsSinceEpoch) const {
    switch (clockMode.load()) {
        case ClockMode::Fixed:
            secondsSinceEpoch = fixedTime.load();
            return true;
        case ClockMode::Unavailable:
            return false;
        case ClockMode::System:
            break;
    }
    timespec now{};
    // A negative time would turn into a huge number in the unsigned cast. On failure
    // secondsSinceEpoch is left untouched.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) {
        return false;
    }
    secondsSinceEpoch = static_cast<unsigned long long>(now.tv_sec);
    return true;
}

void DateTime::FixTime(unsigned long long secondsSinceEpoch) {
    // Stored before the mode, so a thread that sees Fixed does not read the time from before this
    // call.
    fixedTime.store(secondsSinceEpoch);
    clockMode.store(ClockMode::Fixed);
}

void DateTime::MakeTimeUnavailable() { clockMode.store(ClockMode::Unavailable); }

void DateTime::UseSystemClock() { clockMode.store(ClockMode::System); }

}  // namespace nuvl::DateTime
