/*
 * Declares the builder that prepares the parameters of a continuous data query. Build is the entry
 * point, and the four methods after it are its successive steps, from the whole set of ids down to
 * the window of one measurement.
 */
#pragma once
#include <set>
#include <string>

#include "core/status.h"
#include "services/continuous/parameters.h"
#include "services/query/parameters_builder.h"
#include "timeseries/date.h"
#include "timeseries/rrd_database.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::ContinuousDataQuery {

class ParametersBuilder {
public:
    explicit ParametersBuilder(nuvl::TimeSeriesDatabase::Rrd::Database& database);
    virtual ~ParametersBuilder() = default;
    ParametersBuilder(const ParametersBuilder&) = delete;
    ParametersBuilder& operator=(const ParametersBuilder&) = delete;

    // Returns the first error met, or OK. After an error parameters may hold some entries, so use
    // it only on OK.
    virtual nuv::kelm::StatusCode Build(const std::string& startDate, const std::string& endDate,
                                        const std::string& timeZone, std::set<std::string> measurementIds,
                                        Parameters& parameters);

    nuv::kelm::StatusCode BuildMeasurementsParameters(const std::set<std::string>& measurementIds,
                                                      const nuvl::TimeSeriesDatabase::TimeWindow& timeWindow,
                                                      Parameters& parameters);
    nuv::kelm::StatusCode ProcessMeasurement(const nuvl::TimeSeriesDatabase::TimeWindow& timeWindow,
                                             const std::string& measurementId, MeasurementParameter& measurement);
    // Needs measurement.entity already filled. Gives INVALID_VALUE for a non-continuous
    // measurement; when there is nothing to query it clears queryable and returns OK.
    nuv::kelm::StatusCode ProcessQueriedData(const nuvl::TimeSeriesDatabase::TimeWindow& timeWindow,
                                             const std::string& measurementId, MeasurementParameter& measurement);
    // Gives NOTHING_TO_QUERY when no usable window is left, which ProcessQueriedData does not
    // treat as an error.
    nuv::kelm::StatusCode BuildAdjustedTimeWindow(const nuvl::TimeSeriesDatabase::TimeWindow& timeWindow,
                                                  const std::string& measurementId,
                                                  MeasurementParameter& measurement);

private:
    // Does the window, rounding and interval work for all the steps above.
    Query::ParametersBuilder queryParametersBuilder;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::ContinuousDataQuery
