#include "timeseries/buckets.h"

#include <algorithm>

#include "timeseries/zones.h"

namespace nuvl::TimeSeriesDatabase::Buckets {

namespace {

using Seconds = cctz::time_point<cctz::seconds>;

Seconds ToPoint(std::int64_t t)
{
    return Seconds(cctz::seconds(t));
}

std::int64_t ToSeconds(const Seconds& point)
{
    return point.time_since_epoch().count();
}

// The first instant of a local civil time; a midnight skipped by a clock change starts at the
// change itself.
std::int64_t StartOf(const cctz::civil_second& civil, const cctz::time_zone& zone)
{
    const cctz::time_zone::civil_lookup found = zone.lookup(civil);
    return ToSeconds(found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre);
}

std::int64_t OffsetAt(std::int64_t t, const cctz::time_zone& zone)
{
    return zone.lookup(ToPoint(t)).offset;
}

// The last boundary at or before t of an interval below a day, at a fixed offset.
std::int64_t FloorAt(std::int64_t t, std::int64_t offset, std::int64_t length)
{
    return FloorTo(t + offset, length) - offset;
}

// Calls run(first, length, count) for start, then for every boundary strictly between start and
// end in order: within a stretch of one offset, where the intervals below a day and calendar days
// keep their length, its boundaries first, first + length, ... at once; elsewhere one at a time.
template <typename Run>
void Walk(std::int64_t start, std::int64_t end, QueryInterval interval, const cctz::time_zone& zone, Run&& run)
{
    run(start, 0, 1);
    if (interval == FULL_PERIOD) {
        return;
    }
    const std::int64_t length = interval == MONTH ? 0 : (interval == DAY ? 86400 : FixedLength(interval));
    for (std::int64_t t = start;;) {
        t = Next(t, interval, zone);
        if (t >= end) {
            return;
        }
        const std::int64_t offset = length > 0 ? OffsetAt(t, zone) : 0;
        if (length == 0 || FloorTo(t + offset, length) != t + offset) {
            run(t, 0, 1);  // a month, or a day that starts at the change of a skipped midnight
            continue;
        }
        // A boundary that falls on the next change is the next stretch's to place.
        const std::int64_t limit = std::min(Zones::OffsetHoldsUntil(zone, t), end);
        const std::int64_t count = limit > t ? (limit - t - 1) / length + 1 : 1;
        run(t, length, count);
        t += (count - 1) * length;
    }
}

}  // namespace

std::int64_t FixedLength(QueryInterval interval)
{
    static constexpr std::int64_t minutes[] = {1, 2, 3, 5, 6, 10, 12, 15, 20, 30, 60};
    return minutes[interval] * 60;
}

bool IsKnown(QueryInterval interval)
{
    return interval <= FULL_PERIOD;
}

// Below a day, the boundaries are those of the offset in force at each instant: where the clock
// moves by part of an interval, the boundaries that the change skips or repeats are none, and the
// bucket around the change is longer or shorter. Floor and Next assume one change at most within
// an interval's length.
std::int64_t Floor(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone)
{
    if (interval == DAY || interval == MONTH) {
        const cctz::civil_second local = cctz::convert(ToPoint(t), zone);
        return interval == DAY ? StartOf(cctz::civil_second(cctz::civil_day(local)), zone)
                               : StartOf(cctz::civil_second(cctz::civil_month(local)), zone);
    }
    const std::int64_t length = FixedLength(interval);
    const std::int64_t offset = OffsetAt(t, zone);
    const std::int64_t floor = FloorAt(t, offset, length);
    const std::int64_t before = OffsetAt(floor, zone);
    if (before == offset) {
        return floor;
    }
    // The clock changed after floor: no boundary of the offset at t lies between the change and t,
    // so the floor is the last one of the earlier offset, before the change.
    const std::int64_t earlier = FloorAt(t, before, length);
    return OffsetAt(earlier, zone) == before ? earlier : earlier - length;
}

std::int64_t Next(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone)
{
    if (interval == DAY || interval == MONTH) {
        const cctz::civil_second local = cctz::convert(ToPoint(t), zone);
        return interval == DAY ? StartOf(cctz::civil_second(cctz::civil_day(local) + 1), zone)
                               : StartOf(cctz::civil_second(cctz::civil_month(local) + 1), zone);
    }
    const std::int64_t length = FixedLength(interval);
    const std::int64_t offset = OffsetAt(t, zone);
    const std::int64_t next = FloorAt(t, offset, length) + length;
    const std::int64_t after = OffsetAt(next, zone);
    if (after == offset) {
        return next;
    }
    // The clock changed between t and next: the next boundary is the first one of the later offset
    // that lies after t, where that offset is in force.
    const std::int64_t later = FloorAt(next, after, length);
    return later > t && OffsetAt(later, zone) == after ? later : later + length;
}

std::int64_t Ceil(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone)
{
    const std::int64_t floor = Floor(t, interval, zone);
    return floor == t ? t : Next(t, interval, zone);
}

void Starts(std::int64_t start, std::int64_t end, QueryInterval interval, const cctz::time_zone& zone,
            std::vector<std::int64_t>& starts)
{
    if (start >= end) {
        starts.push_back(start);
        return;
    }
    if (interval != MONTH && interval != FULL_PERIOD) {
        const std::int64_t length = interval == DAY ? 86400 : FixedLength(interval);
        starts.reserve(starts.size() + static_cast<std::size_t>((end - start) / length) + 2);
    }
    Walk(start, end, interval, zone, [&starts](std::int64_t first, std::int64_t length, std::int64_t count) {
        for (std::int64_t k = 0; k < count; ++k) {
            starts.push_back(first + k * length);
        }
    });
}

std::int64_t Count(std::int64_t start, std::int64_t end, QueryInterval interval, const cctz::time_zone& zone)
{
    if (start >= end) {
        return 0;
    }
    std::int64_t count = 0;
    Walk(start, end, interval, zone, [&count](std::int64_t, std::int64_t, std::int64_t run) { count += run; });
    return count;
}

}  // namespace nuvl::TimeSeriesDatabase::Buckets
