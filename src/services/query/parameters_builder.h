#pragma once
// Building steps shared by both data queries: dates, window, measurement checks, first sample.
#include <string>

#include "core/status.h"
#include "services/query/interval_helper.h"
#include "timeseries/date.h"
#include "timeseries/rrd_database.h"
#include "timeseries/time_window_helper.h"

namespace nuvl::VerdanExtensionHistorization::Measurement {
class Entity;
}

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

class ParametersBuilder {
public:
    // consolidation: what the measurements of the owning query store, which alone tells where
    // their first stored sample lies.
    ParametersBuilder(nuvl::TimeSeriesDatabase::Rrd::Database& database,
                      nuvl::TimeSeriesDatabase::Consolidation consolidation);
    virtual ~ParametersBuilder() {}

    // queryable becomes true exactly when the database can serve the measurement.
    void CheckMeasurementQueryable(Measurement::Entity& entity);
    // 0, 28 (not numerical), or the catalogue look-up's code.
    nuv::kelm::StatusCode BuildMeasurementParameter(Measurement::Entity& entity);
    static nuv::kelm::StatusCode GetIntervalFromString(const std::string& name,
                                                       nuvl::TimeSeriesDatabase::QueryInterval& interval);
    nuv::kelm::StatusCode ComputeBestInterval(const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                              const nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy& strategy,
                                              const std::string& measurementId,
                                              nuvl::TimeSeriesDatabase::QueryInterval& interval);
    // 0, or 28 for a text the date refuses or a local minute other than 0.
    nuv::kelm::StatusCode VerifyDate(const std::string& text, const std::string& timeZoneName,
                                     nuvl::TimeSeriesDatabase::Date::Date& date);
    nuv::kelm::StatusCode VerifyStartDate(const std::string& text, const std::string& timeZoneName,
                                          nuvl::TimeSeriesDatabase::Date::Date& date);
    // 0, 28, 1 or 75; the window is written only on success.
    nuv::kelm::StatusCode BuildTimeWindow(const std::string& startText, const std::string& endText,
                                          const std::string& timeZoneName,
                                          nuvl::TimeSeriesDatabase::TimeWindow& window);
    nuv::kelm::StatusCode GetFirstTimestamp(const std::string& measurementId, long long& first);
    // Moves the window's start to the first stored sample when the start lies before it:
    // 0, 1 (sample not a date), 44 (sample at or after the end), or the library's code.
    nuv::kelm::StatusCode AdjustToFirstTimestamp(const std::string& measurementId,
                                                 nuvl::TimeSeriesDatabase::TimeWindow& window, bool& adjusted);
    // As AdjustToFirstTimestamp; then {1, 1} after a move, DEFAULT_ROUNDING_STRATEGY otherwise.
    nuv::kelm::StatusCode BuildRoundingStrategy(const std::string& measurementId,
                                                nuvl::TimeSeriesDatabase::TimeWindow& window,
                                                nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy& strategy);

private:
    nuvl::TimeSeriesDatabase::Rrd::Database& database;
    IntervalHelper intervalHelper;
    nuvl::TimeSeriesDatabase::Consolidation consolidation;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
