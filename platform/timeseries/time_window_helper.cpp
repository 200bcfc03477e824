#include "timeseries/time_window_helper.h"

#include <limits>

#include "timeseries/buckets.h"
#include "timeseries/zones.h"

namespace nuvl::TimeSeriesDatabase {

namespace Buckets {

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

// Length of the intervals below a day.
std::int64_t FixedLength(QueryInterval interval)
{
    static constexpr std::int64_t minutes[] = {1, 2, 3, 5, 6, 10, 12, 15, 20, 30, 60};
    return minutes[interval] * 60;
}

// The first instant of a local civil time; a midnight skipped by a clock change starts at the
// change itself.
std::int64_t StartOf(const cctz::civil_second& civil, const cctz::time_zone& zone)
{
    const cctz::time_zone::civil_lookup found = zone.lookup(civil);
    return ToSeconds(found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre);
}

}  // namespace

bool IsKnown(QueryInterval interval)
{
    return interval <= FULL_PERIOD;
}

std::int64_t Floor(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone)
{
    if (interval == DAY || interval == MONTH) {
        const cctz::civil_second local = cctz::convert(ToPoint(t), zone);
        return interval == DAY ? StartOf(cctz::civil_second(cctz::civil_day(local)), zone)
                               : StartOf(cctz::civil_second(cctz::civil_month(local)), zone);
    }
    // Wall-clock boundaries at the offset in force at t, so that the hour of a clock change
    // that repeats is split at its own boundaries.
    const std::int64_t offset = zone.lookup(ToPoint(t)).offset;
    return FloorTo(t + offset, FixedLength(interval)) - offset;
}

std::int64_t Next(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone)
{
    if (interval == DAY || interval == MONTH) {
        const cctz::civil_second local = cctz::convert(ToPoint(t), zone);
        return interval == DAY ? StartOf(cctz::civil_second(cctz::civil_day(local) + 1), zone)
                               : StartOf(cctz::civil_second(cctz::civil_month(local) + 1), zone);
    }
    const std::int64_t length = FixedLength(interval);
    const std::int64_t next = Floor(t + length, interval, zone);
    return next > t ? next : Floor(t, interval, zone) + length;
}

std::int64_t Ceil(std::int64_t t, QueryInterval interval, const cctz::time_zone& zone)
{
    const std::int64_t floor = Floor(t, interval, zone);
    return floor == t ? t : Next(t, interval, zone);
}

void Starts(std::int64_t start, std::int64_t end, QueryInterval interval, const cctz::time_zone& zone,
            std::vector<std::int64_t>& starts)
{
    starts.push_back(start);
    if (interval == FULL_PERIOD || start >= end) {
        return;
    }
    // Calendar days and the intervals below a day have a fixed length while the offset holds:
    // from a boundary t, the next one is t + length as long as no transition lies in between.
    const std::int64_t length = interval == MONTH ? 0 : (interval == DAY ? 86400 : FixedLength(interval));
    if (length > 0) {
        starts.reserve(starts.size() + static_cast<std::size_t>((end - start) / length) + 2);
    }
    std::int64_t offset = 0;
    std::int64_t regimeEnd = start;  // the offset is known for [.., regimeEnd)
    bool onBoundary = false;         // t is a boundary at that offset
    std::int64_t t = start;
    for (;;) {
        std::int64_t next = 0;
        const bool fast = onBoundary && t < regimeEnd && t + length < regimeEnd;
        next = fast ? t + length : Next(t, interval, zone);
        if (next >= end) {
            return;
        }
        starts.push_back(next);
        t = next;
        if (length == 0 || fast) {
            continue;
        }
        if (t >= regimeEnd) {
            offset = zone.lookup(ToPoint(t)).offset;
            regimeEnd = Zones::OffsetHoldsUntil(zone, t);
        }
        onBoundary = FloorTo(t + offset, length) == t + offset;
    }
}

}  // namespace Buckets

namespace TimeWindowHelper {

nuv::kelm::StatusCode AdjustTimeWindow(QueryInterval interval, const RoundingStrategy& strategy, TimeWindow& window)
{
    if (!Buckets::IsKnown(interval) || (strategy.start != 0 && strategy.start != 1) ||
        (strategy.end != 0 && strategy.end != 1)) {
        return nuv::kelm::Code::OUT_OF_RANGE;
    }
    if (interval == FULL_PERIOD) {
        return window.start.seconds < window.end.seconds ? nuv::kelm::Code::OK : nuv::kelm::Code::EMPTY_WINDOW;
    }
    const cctz::time_zone& zone = window.start.timeZone;
    const std::int64_t start = strategy.start == 0 ? Buckets::Floor(window.start.seconds, interval, zone)
                                                   : Buckets::Ceil(window.start.seconds, interval, zone);
    const std::int64_t end = strategy.end == 0 ? Buckets::Floor(window.end.seconds, interval, zone)
                                               : Buckets::Ceil(window.end.seconds, interval, zone);
    if (start >= end) {
        return nuv::kelm::Code::EMPTY_WINDOW;
    }
    window.start.seconds = start;
    window.end.seconds = end;
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode CalculateDataPointsCapacity(const TimeWindow& window, QueryInterval interval,
                                                  unsigned int& capacity)
{
    if (!Buckets::IsKnown(interval)) {
        return nuv::kelm::Code::OUT_OF_RANGE;
    }
    if (window.start.seconds >= window.end.seconds) {
        capacity = 0;
        return nuv::kelm::Code::OK;
    }
    if (interval == FULL_PERIOD) {
        capacity = 1;
        return nuv::kelm::Code::OK;
    }
    const cctz::time_zone& zone = window.start.timeZone;
    const std::int64_t first = Buckets::Floor(window.start.seconds, interval, zone);
    const std::int64_t last = Buckets::Ceil(window.end.seconds, interval, zone);
    std::int64_t count = 0;
    if (interval == DAY || interval == MONTH) {
        const auto from = cctz::convert(cctz::time_point<cctz::seconds>(cctz::seconds(first)), zone);
        const auto to = cctz::convert(cctz::time_point<cctz::seconds>(cctz::seconds(last)), zone);
        count = interval == DAY ? cctz::civil_day(to) - cctz::civil_day(from)
                                : cctz::civil_month(to) - cctz::civil_month(from);
    } else {
        // Boundaries are evenly spaced except around a change of offset that is not a multiple
        // of the interval (a half-hour change against hours), which leaves one shorter bucket:
        // the rounded-up count of whole lengths still counts it once.
        const std::int64_t length = Buckets::FixedLength(interval);
        count = (last - first + length - 1) / length;
    }
    constexpr std::int64_t MAX = std::numeric_limits<unsigned int>::max();
    capacity = static_cast<unsigned int>(count > MAX ? MAX : (count < 0 ? 0 : count));
    return nuv::kelm::Code::OK;
}

}  // namespace TimeWindowHelper
}  // namespace nuvl::TimeSeriesDatabase
