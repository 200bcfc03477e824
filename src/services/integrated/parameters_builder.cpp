/*
 * Turns the text fields of a request into the interval, entities and time windows that its queries
 * run on. Build resolves the interval first, because both rounding steps need it, then one window
 * for the whole request, then goes through the measurement ids. A queryable measurement starts
 * from a copy of that window and rounds it by its own strategy. An error code ends the build,
 * except that NOTHING_TO_QUERY from the per-measurement window step only marks that entity as not
 * queryable.
 */
#include "services/integrated/parameters_builder.h"

#include "core/root_logger.h"
#include "services/query/time_window_text.h"
#include "timeseries/time_window_helper.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery {

namespace {
const std::string CLASS_NAME = "IntegratedDataQuery::ParametersBuilder";
}  // namespace

using nuvl::TimeSeriesDatabase::QueryInterval;
using nuvl::TimeSeriesDatabase::TimeWindow;
namespace TimeWindowHelper = nuvl::TimeSeriesDatabase::TimeWindowHelper;

// The window, entity and rounding strategy lookups all go through this one query builder, so they
// share the same database and the LAST consolidation.
ParametersBuilder::ParametersBuilder(nuvl::TimeSeriesDatabase::Rrd::Database& database)
    : queryParametersBuilder(database, nuvl::TimeSeriesDatabase::Consolidation::LAST), queryParametersValidator()
{
}

// Fills parameters as it goes and does not clear it first: ids are appended to measurements
// already there, and a failure leaves the interval and the entries added so far. Pass a fresh
// object and use it only on OK.
nuv::kelm::StatusCode ParametersBuilder::Build(const std::string& startDate, const std::string& endDate,
                                               const std::string& timeZone, const std::string& interval,
                                               const std::set<std::string>& measurementIds, Parameters& parameters)
{
    QueryInterval queryInterval = nuvl::TimeSeriesDatabase::DAY;
    nuv::kelm::StatusCode rc = Query::ParametersBuilder::GetIntervalFromString(interval, queryInterval);
    if (rc != nuv::kelm::Code::OK) {
        return rc;
    }
    parameters.interval = queryInterval;
    TimeWindow timeWindow;
    rc = BuildQueryTimeWindow(startDate, endDate, timeZone, queryInterval, timeWindow);
    if (rc != nuv::kelm::Code::OK) {
        return rc;
    }
    return BuildMeasurementsParameters(measurementIds, queryInterval, timeWindow, parameters);
}

// Works in place on timeWindow. The rounding comes before the capacity check, so the check sees
// the window as rounded and not as typed.
nuv::kelm::StatusCode ParametersBuilder::BuildQueryTimeWindow(const std::string& startDate,
                                                              const std::string& endDate,
                                                              const std::string& timeZone, QueryInterval interval,
                                                              TimeWindow& timeWindow)
{
    nuv::kelm::StatusCode rc = queryParametersBuilder.BuildTimeWindow(startDate, endDate, timeZone, timeWindow);
    if (rc != nuv::kelm::Code::OK) {
        return rc;
    }
    // A failed rounding here ends the whole request, while in BuildAdjustedTimeWindow it only
    // drops one measurement.
    rc = TimeWindowHelper::AdjustTimeWindow(interval, TimeWindowHelper::DEFAULT_ROUNDING_STRATEGY, timeWindow);
    if (rc != nuv::kelm::Code::OK) {
        return rc;
    }
    // The whole request is refused before any measurement is looked at.
    return Query::ParametersValidator::VerifyDataPointsCapacity(timeWindow, interval);
}

// The set yields each id once and in sorted order, and the entries keep that order: "", "a", "b"
// gives two entries, a then b. An empty set gives OK with nothing added.
nuv::kelm::StatusCode ParametersBuilder::BuildMeasurementsParameters(const std::set<std::string>& measurementIds,
                                                                     QueryInterval interval,
                                                                     const TimeWindow& timeWindow,
                                                                     Parameters& parameters)
{
    for (const std::string& measurementId : measurementIds) {
        if (measurementId.empty()) {
            continue;
        }
        // The entry is added before its id is known to be usable and is then filled in place, so a
        // failing id leaves its entry behind.
        MeasurementParameter& measurement = parameters.AddMeasurement(measurementId);
        const nuv::kelm::StatusCode rc = ProcessMeasurement(measurementId, interval, timeWindow, measurement);
        if (rc != nuv::kelm::Code::OK) {
            return rc;
        }
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode ParametersBuilder::ProcessMeasurement(const std::string& measurementId, QueryInterval interval,
                                                            const TimeWindow& timeWindow,
                                                            MeasurementParameter& measurement)
{
    // Must run first: the next step decides by the characteristics and the queryable flag of this
    // entity.
    const nuv::kelm::StatusCode rc = queryParametersBuilder.BuildMeasurementParameter(measurement.entity);
    if (rc != nuv::kelm::Code::OK) {
        return rc;
    }
    return ProcessQueriedData(measurementId, interval, timeWindow, measurement);
}

// Has three outcomes: a continuous measurement is refused, a queryable one of kind 1 or 2 gets its
// own window, and any other is OK with its default window and stays in the list.
nuv::kelm::StatusCode ParametersBuilder::ProcessQueriedData(const std::string& measurementId, QueryInterval interval,
                                                            const TimeWindow& timeWindow,
                                                            MeasurementParameter& measurement)
{
    Measurement::Entity& entity = measurement.entity;
    // Tested before kind and queryable, so one continuous id among several refuses the whole
    // request, even if it is not queryable.
    if (entity.characteristics.continuous) {
        NUVL_LOG(3, "[%lu][%s] %s: measurement '%s' is not an integrated measurement, reject the query",
                 "ProcessQueriedData", nuvl::Log::Bounded(measurementId).c_str());
        return nuv::kelm::Code::INVALID_VALUE;
    }
    const int kind = entity.characteristics.kind;
    if ((kind == 1 || kind == 2) && entity.queryable) {
        const nuv::kelm::StatusCode rc = BuildAdjustedTimeWindow(measurementId, interval, timeWindow, measurement);
        // Covers both sources of this code: the rounding strategy lookup and a failed adjustment.
        // Any other error is returned and ends the build.
        if (rc == nuv::kelm::Code::NOTHING_TO_QUERY) {
            // No stored data in the window: answered with an empty list, the request goes on.
            NUVL_LOG(7, "[%lu][%s][trace] %s: measurement '%s' is not queriable", "ProcessQueriedData",
                     nuvl::Log::Bounded(measurementId).c_str());
            // The entry's time window was not set on this path; the cleared flag is what marks it.
            entity.queryable = false;
            return nuv::kelm::Code::OK;
        }
        return rc;
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode ParametersBuilder::BuildAdjustedTimeWindow(const std::string& measurementId,
                                                                 QueryInterval interval,
                                                                 const TimeWindow& timeWindow,
                                                                 MeasurementParameter& measurement)
{
    // A copy, so that the rounding for one measurement does not change the window the next one
    // starts from. The entry receives it only on success.
    TimeWindow adjusted = timeWindow;
    TimeWindowHelper::RoundingStrategy roundingStrategy;
    const nuv::kelm::StatusCode rc =
        queryParametersBuilder.BuildRoundingStrategy(measurementId, adjusted, roundingStrategy);
    if (rc != nuv::kelm::Code::OK) {
        return rc;
    }
    // Whatever the failure code, it becomes NOTHING_TO_QUERY, which the caller treats as a
    // measurement to skip and not as an error.
    if (TimeWindowHelper::AdjustTimeWindow(interval, roundingStrategy, adjusted) != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Failed to adjust time window [%s] for measurement id [%s] and interval [%s]",
                 "BuildAdjustedTimeWindow", TimeWindowToString(timeWindow).c_str(),
                 nuvl::Log::Bounded(measurementId).c_str(),
                 nuvl::TimeSeriesDatabase::QueryIntervalToString(interval));
        return nuv::kelm::Code::NOTHING_TO_QUERY;
    }
    NUVL_LOG(6, "[%lu][%s] %s: Adjusted time window [%s]", "BuildAdjustedTimeWindow",
             TimeWindowToString(adjusted).c_str());
    measurement.timeWindow = adjusted;
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery
