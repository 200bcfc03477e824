// The platform's clock, as the data queries use it.
#include <gtest/gtest.h>

#include "datetime/date_time.h"

namespace {

TEST(DateTimeClock, AnswersTheSystemTimeAFixedTimeOrNoTime)
{
    const nuvl::DateTime::DateTime clock;
    unsigned long long now = 0;
    ASSERT_TRUE(clock.GetTime(now));
    EXPECT_GT(now, 1700000000ULL);  // after November 2023: a real clock, in seconds

    nuvl::DateTime::DateTime::FixTime(1704880800ULL);
    EXPECT_TRUE(clock.GetTime(now));
    EXPECT_EQ(now, 1704880800ULL);

    nuvl::DateTime::DateTime::MakeTimeUnavailable();
    now = 7;
    EXPECT_FALSE(clock.GetTime(now));

    nuvl::DateTime::DateTime::UseSystemClock();
    EXPECT_TRUE(clock.GetTime(now));
    EXPECT_GT(now, 1700000000ULL);
}

}  // namespace
