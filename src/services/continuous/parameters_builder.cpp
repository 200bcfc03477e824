/*
 * Turns a request's dates, time zone and measurement ids into the parameters of a continuous data
 * query. Build makes one time window for the request; each measurement then has its entity
 * prepared and checked and, when it can be queried, gets an adjusted copy of the window and an
 * interval. Two outcomes are kept apart: an error code stops the whole request, while a
 * measurement with nothing to query is marked not queryable and the others go on.
 */
#include "services/continuous/parameters_builder.h"

#include "core/root_logger.h"
#include "services/query/time_window_text.h"
#include "timeseries/time_window_helper.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::ContinuousDataQuery {

namespace {
const std::string CLASS_NAME = "ContinuousDataQuery::ParametersBuilder";
}  // namespace

using nuvl::TimeSeriesDatabase::QueryInterval;
using nuvl::TimeSeriesDatabase::TimeWindow;
namespace TimeWindowHelper = nuvl::TimeSeriesDatabase::TimeWindowHelper;

// The consolidation is fixed at construction: this builder prepares its queries with AVERAGE.
ParametersBuilder::ParametersBuilder(nuvl::TimeSeriesDatabase::Rrd::Database& database)
    : queryParametersBuilder(database, nuvl::TimeSeriesDatabase::Consolidation::AVERAGE)
{
}

nuv::kelm::StatusCode ParametersBuilder::Build(const std::string& startDate, const std::string& endDate,
                                               const std::string& timeZone, std::set<std::string> measurementIds,
                                               Parameters& parameters)
{
    TimeWindow timeWindow;
    // A window that cannot be built ends the request before anything is added to parameters.
    const nuv::kelm::StatusCode rc = queryParametersBuilder.BuildTimeWindow(startDate, endDate, timeZone, timeWindow);
    if (rc != nuv::kelm::Code::OK) {
        return rc;
    }
    // Every measurement works on its own copy; the request window stays as it was built.
    return BuildMeasurementsParameters(measurementIds, timeWindow, parameters);
}

nuv::kelm::StatusCode ParametersBuilder::BuildMeasurementsParameters(const std::set<std::string>& measurementIds,
                                                                     const TimeWindow& timeWindow,
                                                                     Parameters& parameters)
{
    // The set gives each id once, in ascending order. When one fails, the entries already added,
    // the failing one included, stay in parameters, so the caller must go by the returned code.
    for (const std::string& measurementId : measurementIds) {
        // An empty id is dropped without an error or an entry: the set {"", "a.b.c.x"} adds one
        // measurement.
        if (measurementId.empty()) {
            continue;
        }
        MeasurementParameter& measurement = parameters.AddMeasurement(measurementId);
        const nuv::kelm::StatusCode rc = ProcessMeasurement(timeWindow, measurementId, measurement);
        if (rc != nuv::kelm::Code::OK) {
            return rc;
        }
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode ParametersBuilder::ProcessMeasurement(const TimeWindow& timeWindow,
                                                            const std::string& measurementId,
                                                            MeasurementParameter& measurement)
{
    // Has to come first: ProcessQueriedData decides from the entity's characteristics and
    // queryable flag.
    const nuv::kelm::StatusCode rc = queryParametersBuilder.BuildMeasurementParameter(measurement.entity);
    if (rc != nuv::kelm::Code::OK) {
        return rc;
    }
    return ProcessQueriedData(timeWindow, measurementId, measurement);
}

nuv::kelm::StatusCode ParametersBuilder::ProcessQueriedData(const TimeWindow& timeWindow,
                                                            const std::string& measurementId,
                                                            MeasurementParameter& measurement)
{
    Measurement::Entity& entity = measurement.entity;
    // Tested before queryable, so a non-continuous measurement fails the request even when it is
    // not queryable.
    if (!entity.characteristics.continuous) {
        NUVL_LOG(3, "[%lu][%s] %s: measurement '%s' is not a continuous measurement, reject the query",
                 "ProcessQueriedData", nuvl::Log::Bounded(measurementId).c_str());
        return nuv::kelm::Code::INVALID_VALUE;
    }
    const int kind = entity.characteristics.kind;
    // Other kinds, and entities that are not queryable, get OK without an adjusted window: kind 3
    // skips this block, kind 2 with queryable true enters it.
    if ((kind == 1 || kind == 2) && entity.queryable) {
        const nuv::kelm::StatusCode rc = BuildAdjustedTimeWindow(timeWindow, measurementId, measurement);
        if (rc == nuv::kelm::Code::NOTHING_TO_QUERY) {
            // No stored data in the window: answered with an empty list, the request goes on.
            NUVL_LOG(7, "[%lu][%s][trace] %s: measurement '%s' is not queriable", "ProcessQueriedData",
                     nuvl::Log::Bounded(measurementId).c_str());
            // Without this the entry would still count as queryable although no adjusted window
            // was set for it.
            entity.queryable = false;
            return nuv::kelm::Code::OK;
        }
        return rc;
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode ParametersBuilder::BuildAdjustedTimeWindow(const TimeWindow& timeWindow,
                                                                 const std::string& measurementId,
                                                                 MeasurementParameter& measurement)
{
    // A working copy: the steps below may move it, and measurement receives it only once they have
    // all succeeded.
    TimeWindow adjusted = timeWindow;
    TimeWindowHelper::RoundingStrategy roundingStrategy;
    // The steps build on each other: the strategy feeds the choice of interval, and both feed the
    // final adjustment, so their order cannot change.
    nuv::kelm::StatusCode rc = queryParametersBuilder.BuildRoundingStrategy(measurementId, adjusted, roundingStrategy);
    if (rc != nuv::kelm::Code::OK) {
        return rc;
    }
    QueryInterval interval = nuvl::TimeSeriesDatabase::DAY;
    rc = queryParametersBuilder.ComputeBestInterval(adjusted, roundingStrategy, measurementId, interval);
    if (rc == nuv::kelm::Code::EMPTY_WINDOW) {
        // The moved start rounds up to the end (e.g. hourly data in a half-hour zone): no whole
        // bucket is left for this measurement, which must not fail the other measurements.
        return nuv::kelm::Code::NOTHING_TO_QUERY;
    }
    if (rc != nuv::kelm::Code::OK) {
        return rc;
    }
    // Whatever the failure code, it becomes NOTHING_TO_QUERY, so this one measurement is answered
    // empty and the request goes on. The log shows the request's window, as adjusted may already
    // differ from it.
    if (TimeWindowHelper::AdjustTimeWindow(interval, roundingStrategy, adjusted) != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Failed to adjust time window [%s] for measurement id [%s] and interval [%s]",
                 "BuildAdjustedTimeWindow", TimeWindowToString(timeWindow).c_str(),
                 nuvl::Log::Bounded(measurementId).c_str(),
                 nuvl::TimeSeriesDatabase::QueryIntervalToString(interval));
        return nuv::kelm::Code::NOTHING_TO_QUERY;
    }
    NUVL_LOG(6, "[%lu][%s] %s: Adjusted time window [%s]", "BuildAdjustedTimeWindow",
             TimeWindowToString(adjusted).c_str());
    // Window and interval are set together and only on success; after an earlier return both keep
    // their former values.
    measurement.timeWindow = adjusted;
    measurement.interval = interval;
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::ContinuousDataQuery
