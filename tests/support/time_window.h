#pragma once
// Windows between two instants, as the tests of the query steps and of the store build them.
#include <gtest/gtest.h>

#include <string>

#include "timeseries/date.h"

namespace nuvl::Testing {

// Both dates in the named zone; a zone that does not load fails the test.
inline nuvl::TimeSeriesDatabase::TimeWindow Window(long long start, long long end, const std::string& zone = "UTC")
{
    nuvl::TimeSeriesDatabase::TimeWindow window;
    EXPECT_EQ(window.start.Initialize(start, zone), 0);
    EXPECT_EQ(window.end.Initialize(end, zone), 0);
    return window;
}

}  // namespace nuvl::Testing
