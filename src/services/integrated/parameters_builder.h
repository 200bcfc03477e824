/*
 * Declares the builder that turns parsed request text into the Parameters of an integrated query.
 * Build is the entry and runs the other methods from the outside in: request window, list of
 * measurements, single measurement, its own window. The later steps rely on the interval and
 * window that the earlier ones produced.
 */
#pragma once
#include <set>
#include <string>

#include "core/status.h"
#include "services/integrated/parameters.h"
#include "services/query/parameters_builder.h"
#include "services/query/parameters_validator.h"
#include "timeseries/date.h"
#include "timeseries/rrd_database.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery {

// Not copyable. The methods hand their results on through arguments, so the request's values are
// not kept in fields of this class.
class ParametersBuilder {
public:
    explicit ParametersBuilder(nuvl::TimeSeriesDatabase::Rrd::Database& database);
    virtual ~ParametersBuilder() = default;
    ParametersBuilder(const ParametersBuilder&) = delete;
    ParametersBuilder& operator=(const ParametersBuilder&) = delete;

    // Virtual, so a derived class can replace the whole build; the steps below are not virtual.
    virtual nuv::kelm::StatusCode Build(const std::string& startDate, const std::string& endDate,
                                        const std::string& timeZone, const std::string& interval,
                                        const std::set<std::string>& measurementIds, Parameters& parameters);

    // Gives the window shared by the request, rounded with the default strategy and checked
    // against the capacity.
    nuv::kelm::StatusCode BuildQueryTimeWindow(const std::string& startDate, const std::string& endDate,
                                               const std::string& timeZone,
                                               nuvl::TimeSeriesDatabase::QueryInterval interval,
                                               nuvl::TimeSeriesDatabase::TimeWindow& timeWindow);
    nuv::kelm::StatusCode BuildMeasurementsParameters(const std::set<std::string>& measurementIds,
                                                      nuvl::TimeSeriesDatabase::QueryInterval interval,
                                                      const nuvl::TimeSeriesDatabase::TimeWindow& timeWindow,
                                                      Parameters& parameters);
    // The measurement must be the entry already added for measurementId; it is changed in place.
    nuv::kelm::StatusCode ProcessMeasurement(const std::string& measurementId,
                                             nuvl::TimeSeriesDatabase::QueryInterval interval,
                                             const nuvl::TimeSeriesDatabase::TimeWindow& timeWindow,
                                             MeasurementParameter& measurement);
    nuv::kelm::StatusCode ProcessQueriedData(const std::string& measurementId,
                                             nuvl::TimeSeriesDatabase::QueryInterval interval,
                                             const nuvl::TimeSeriesDatabase::TimeWindow& timeWindow,
                                             MeasurementParameter& measurement);
    // Leaves timeWindow untouched and writes measurement.timeWindow only when it returns OK.
    nuv::kelm::StatusCode BuildAdjustedTimeWindow(const std::string& measurementId,
                                                  nuvl::TimeSeriesDatabase::QueryInterval interval,
                                                  const nuvl::TimeSeriesDatabase::TimeWindow& timeWindow,
                                                  MeasurementParameter& measurement);

private:
    // Used for each lookup of windows, entities and rounding strategies.
    Query::ParametersBuilder queryParametersBuilder;
    Query::ParametersValidator queryParametersValidator;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery
