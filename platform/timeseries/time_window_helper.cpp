#include "timeseries/time_window_helper.h"

#include <cctz/civil_time.h>

#include <limits>

#include "timeseries/buckets.h"

namespace nuvl::TimeSeriesDatabase::TimeWindowHelper {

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
        // The buckets themselves, so that the longer or shorter bucket of a clock change by part
        // of an interval counts once; far above any limit, the whole lengths are count enough
        // (each such change adds or takes one at most), and the walk's cost stays bounded where
        // the changes are not listed and it goes bucket by bucket.
        constexpr std::int64_t EXACT_UP_TO = 1 << 16;
        const std::int64_t length = Buckets::FixedLength(interval);
        count = (last - first + length - 1) / length;
        if (count <= EXACT_UP_TO) {
            count = Buckets::Count(first, last, interval, zone);
        }
    }
    constexpr std::int64_t MAX = std::numeric_limits<unsigned int>::max();
    capacity = static_cast<unsigned int>(count > MAX ? MAX : (count < 0 ? 0 : count));
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::TimeSeriesDatabase::TimeWindowHelper
