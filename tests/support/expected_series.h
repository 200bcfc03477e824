#pragma once
// What a store must answer for the samples a test wrote, computed from the samples alone
// (not through the store's code), and the check of one answered point.
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/rrd_fixture.h"
#include "timeseries/date.h"

namespace nuvl::Testing {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline RrdSpec FileSpec(const std::string& id, unsigned long step, RrdKind kind)
{
    RrdSpec rrdFile;
    rrdFile.measurementId = id;
    rrdFile.step = step;
    rrdFile.kind = kind;
    return rrdFile;
}

inline cctz::time_zone Zone(const std::string& name)
{
    cctz::time_zone zone;
    EXPECT_TRUE(cctz::load_time_zone(name, &zone)) << name;
    return zone;
}

inline std::int64_t At(int y, int m, int d, int h, const cctz::time_zone& zone)
{
    return cctz::convert(cctz::civil_second(y, m, d, h, 0, 0), zone).time_since_epoch().count();
}

// The last multiple of step at or before t: the end of the archive row that holds t's boundary.
inline std::int64_t FloorToStep(std::int64_t t, std::int64_t step)
{
    const std::int64_t r = t % step;
    return t - (r < 0 ? r + step : r);
}

// The first of the samples (in increasing time order, as written) after t.
inline std::vector<RrdSample>::const_iterator FirstAfter(const std::vector<RrdSample>& samples, std::int64_t t)
{
    return std::partition_point(samples.begin(), samples.end(), [t](const RrdSample& s) { return s.time <= t; });
}

// What the file holds for (from, to]: the average of the written known samples.
inline double ExpectedAverage(const std::vector<RrdSample>& samples, std::int64_t from, std::int64_t to)
{
    double sum = 0;
    int count = 0;
    for (auto s = FirstAfter(samples, from); s != samples.end() && s->time <= to; ++s) {
        if (!std::isnan(s->value)) {
            sum += s->value;
            ++count;
        }
    }
    return count > 0 ? sum / count : NaN;
}

// The mean of the known archive rows of rowStep seconds that end in (from, to], each row the
// average of its samples. For files whose samples are all known, so that no row is lost to the
// archive's unknown fraction.
inline double ExpectedRowsAverage(const std::vector<RrdSample>& samples, std::int64_t rowStep, std::int64_t from,
                                  std::int64_t to)
{
    if (samples.empty()) {
        return NaN;
    }
    double sum = 0;
    int count = 0;
    // Rows that end before the first sample hold nothing.
    const std::int64_t firstRow = FloorToStep(samples.front().time - 1, rowStep) + rowStep;
    for (std::int64_t rowEnd = std::max(FloorToStep(from, rowStep) + rowStep, firstRow); rowEnd <= to;
         rowEnd += rowStep) {
        const double row = ExpectedAverage(samples, rowEnd - rowStep, rowEnd);
        if (!std::isnan(row)) {
            sum += row;
            ++count;
        }
    }
    return count > 0 ? sum / count : NaN;
}

// The sample written at t; NaN where none was.
inline double ValueAt(const std::vector<RrdSample>& samples, std::int64_t t)
{
    const auto s = FirstAfter(samples, t - 1);
    return s != samples.end() && s->time == t ? s->value : NaN;
}

// The running total at the end of the last row of rowStep seconds at or before each boundary,
// end minus start.
inline double ExpectedDelta(const std::vector<RrdSample>& samples, std::int64_t rowStep, std::int64_t from,
                            std::int64_t to)
{
    return ValueAt(samples, FloorToStep(to, rowStep)) - ValueAt(samples, FloorToStep(from, rowStep));
}

// What a fetch of the file answers for the bucket from its start to its end, its archive rows
// being rowStep seconds long: the mean of the rows that end inside it (none after the last
// sample: the row that holds it is still open), or the running total's change between the
// rows at or before its two boundaries.
inline double ExpectedBucket(const RrdSpec& rrdFile, std::int64_t rowStep, std::int64_t start, std::int64_t end)
{
    if (rrdFile.kind == RrdKind::Integrated) {
        return ExpectedDelta(rrdFile.samples, rowStep, start, end);
    }
    const std::int64_t last = rrdFile.samples.empty() ? start : rrdFile.samples.back().time;
    return ExpectedRowsAverage(rrdFile.samples, rowStep, start, end < last ? end : last);
}

inline void ExpectPoint(const nuvl::TimeSeriesDatabase::DataPoint& point, std::int64_t start, double value,
                        const std::string& zone)
{
    EXPECT_EQ(point.timestamp.seconds, start);
    EXPECT_EQ(point.timestamp.timeZone.name(), zone);
    if (std::isnan(value)) {
        EXPECT_TRUE(std::isnan(point.value)) << point.value;
        EXPECT_FALSE(point.good);
    } else {
        EXPECT_NEAR(point.value, value, 1e-9 * (1 + std::fabs(value)));
        EXPECT_TRUE(point.good);
    }
}

// Calendar-day or calendar-month starts of a zone, independent of the library.
inline std::vector<std::int64_t> CivilStarts(const cctz::time_zone& zone, cctz::civil_day first, int count,
                                             bool months)
{
    std::vector<std::int64_t> starts;
    for (int i = 0; i < count; ++i) {
        const cctz::civil_second civil =
            months ? cctz::civil_second(cctz::civil_month(first) + i) : cctz::civil_second(first + i);
        starts.push_back(cctz::convert(civil, zone).time_since_epoch().count());
    }
    return starts;
}

}  // namespace nuvl::Testing
