#pragma once
// The platform clock.
namespace nuvl::DateTime {

class DateTime {
public:
    DateTime() = default;
    virtual ~DateTime() {}

    // The current time in whole seconds since the epoch; false when it is not available.
    bool GetTime(unsigned long long& secondsSinceEpoch) const;

    // Test hooks: every clock answers the fixed time, or false, until UseSystemClock.
    static void FixTime(unsigned long long secondsSinceEpoch);
    static void MakeTimeUnavailable();
    static void UseSystemClock();
};

}  // namespace nuvl::DateTime
