#include <gtest/gtest.h>

#include "core/throttle.h"

namespace {

using nuvl::Log::Throttle;

// One line a window, the next one with the count of the events it did not write; a window opened
// by hand ends the one before at once.
TEST(Throttle, WritesOneLineAWindowAndCountsTheRest)
{
    Throttle throttle;
    unsigned long skipped = 99;
    Throttle::StartNewWindow();
    ASSERT_TRUE(throttle.Due(skipped));
    EXPECT_EQ(skipped, 0u);
    // The clock's second may turn between two events: a line is then due, and counts from there.
    unsigned long suppressed = 0;
    int due = 0;
    for (int i = 0; i < 3; ++i) {
        if (throttle.Due(skipped)) {
            ++due;
            suppressed = 0;
        } else {
            ++suppressed;
        }
    }
    EXPECT_LT(due, 3);
    Throttle::StartNewWindow();
    ASSERT_TRUE(throttle.Due(skipped));
    EXPECT_EQ(skipped, suppressed);
}

}  // namespace
