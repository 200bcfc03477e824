#pragma once
// Chooses the interval at which a measurement is fetched and checks the data points of a window.
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "timeseries/date.h"
#include "timeseries/rrd_database.h"
#include "timeseries/time_window_helper.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

// Largest number of data points that one interval may yield over one window (inclusive).
inline constexpr std::uint32_t MAX_DATA_POINTS_CAPACITY = 2500;

class IntervalHelper {
public:
    explicit IntervalHelper(nuvl::TimeSeriesDatabase::Rrd::Database& database);
    virtual ~IntervalHelper() {}

    // The first candidate of the measurement's sampling period whose points over the window
    // stay within the limit, "Day" when none does.
    nuv::kelm::StatusCode ComputeBestInterval(const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                              const nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy& strategy,
                                              const std::string& measurementId,
                                              nuvl::TimeSeriesDatabase::QueryInterval& interval);
    nuv::kelm::StatusCode GetSamplingPeriod(const std::string& measurementId,
                                            nuvl::TimeSeriesDatabase::QueryInterval& samplingPeriod);
    nuv::kelm::StatusCode SearchBestInterval(nuvl::TimeSeriesDatabase::QueryInterval samplingPeriod,
                                             const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                             const nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy& strategy,
                                             nuvl::TimeSeriesDatabase::QueryInterval& interval);

    // 0 when the window, adjusted for the interval, yields at most the limit; the window itself is
    // not changed.
    static nuv::kelm::StatusCode CheckIfIntervalIsAdapted(
        const nuvl::TimeSeriesDatabase::TimeWindow& window, nuvl::TimeSeriesDatabase::QueryInterval interval,
        const nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy& strategy);
    // 0 within the limit, 71 above it, or the library's code.
    static nuv::kelm::StatusCode CheckDataPointsCapacity(const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                                         nuvl::TimeSeriesDatabase::QueryInterval interval);
    // The candidates of a sampling period 0 to 10, in the order they are tried; null otherwise.
    static const std::vector<nuvl::TimeSeriesDatabase::QueryInterval>* GetIntervalsList(
        nuvl::TimeSeriesDatabase::QueryInterval samplingPeriod);
    // 0 for "Hour", "Day", "Month", "FullPeriod" (exact case), 28 otherwise.
    static nuv::kelm::StatusCode GetIntervalFromString(const std::string& name,
                                                       nuvl::TimeSeriesDatabase::QueryInterval& interval);

private:
    nuvl::TimeSeriesDatabase::Rrd::Database& database;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
