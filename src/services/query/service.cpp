/*
 * Answers a query one measurement at a time: ProcessQuery prepares an entry, ExecuteQuery fetches
 * the points and FillDatapoints writes them as JSON, after which the entry joins the caller's
 * results. The object carries a running point count and a refusal flag from one call to the next
 * and never resets them, so one instance must serve one answer. Once the flag is set, further
 * measurements are turned away before the database is touched.
 */
#include "services/query/service.h"

#include <cmath>
#include <memory>
#include <utility>

#include "core/root_logger.h"
#include "measurement/characteristics.h"
#include "services/query/names.h"
#include "services/query/time_window_text.h"
#include "timeseries/date_text.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

namespace {
const std::string CLASS_NAME = "Query::Service";
}  // namespace

// Built once here so that no data point rebuilds them. NAN_STRING is constant-initialized in its
// own file, so it is ready before this file's start-up code runs.
const nlohmann::json BAD_QUALITY_PAIR = nlohmann::json::array({nuvl::Vocabulary::QUALITY_KEY,
                                                               nuvl::Vocabulary::QUALITY_BAD});
// The vocabulary strings are this file's own copies, defined earlier through the include, so they
// exist before both pairs are built. FillDatapoints copies index 1, the value half.
const nlohmann::json NAN_VALUE_PAIR = nlohmann::json::array({nuvl::Vocabulary::VALUE_KEY, NAN_STRING});

// The database is held by reference and must outlive the service.
Service::Service(nuvl::TimeSeriesDatabase::Rrd::Database& database) : database(database) {}

nuv::kelm::StatusCode Service::ProcessQuery(const Measurement::Entity& entity,
                                            const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                            nuvl::TimeSeriesDatabase::QueryInterval interval,
                                            std::vector<nlohmann::json>& results)
{
    if (overBudget) {
        return nuv::kelm::Code::CAPACITY_EXCEEDED;
    }
    // Starting with an empty array means that a measurement that is not queryable, or whose fetch
    // fails, still gets an entry with a datapoints list.
    nlohmann::json result = {{DATAPOINTS_KEY, nlohmann::json::array()}};
    const nuv::kelm::StatusCode code = ExecuteQuery(entity, window, interval, result);
    // The flag is tested as well because the data source could return the same code for its own
    // reasons; that case counts as an ordinary failure and keeps the earlier entries.
    if (code == nuv::kelm::Code::CAPACITY_EXCEEDED && overBudget) {
        // What was built goes at once: the refusal must not hold it for the rest of the request.
        std::vector<nlohmann::json>().swap(results);
        return code;
    }
    // Appending comes before the code is judged, so a failed measurement is present in the answer
    // too.
    AppendMeasurementResult(entity.measurementId, result, results);
    if (code != nuv::kelm::Code::OK && code != nuv::kelm::Code::INCOMPATIBLE_SAMPLING_PERIOD) {
        NUVL_LOG(3, "[%lu][%s] %s: Query execution failed for measurement id [%s]", "ProcessQuery",
                 nuvl::Log::Bounded(entity.measurementId).c_str());
        return nuv::kelm::Code::QUERY_EXECUTION_FAILED;
    }
    return code;
}

nuv::kelm::StatusCode Service::ExecuteQuery(const Measurement::Entity& entity,
                                            const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                            nuvl::TimeSeriesDatabase::QueryInterval interval, nlohmann::json& result)
{
    const std::string& measurementId = entity.measurementId;
    const int kind = entity.characteristics.kind;
    // A measurement that cannot be queried is not an error: OK is returned and the datapoints list
    // stays empty.
    if ((kind != 1 && kind != 2) || !entity.queryable) {
        NUVL_LOG(6, "[%lu][%s] %s: Measurement id [%s] NOT queryable", "ExecuteQuery",
                 nuvl::Log::Bounded(measurementId).c_str());
        return nuv::kelm::Code::OK;
    }
    NUVL_LOG(6, "[%lu][%s] %s: Execute query for measurement id [%s]", "ExecuteQuery",
             nuvl::Log::Bounded(measurementId).c_str());

    nuvl::TimeSeriesDatabase::NumericalDataSource* handedOver = nullptr;
    nuv::kelm::StatusCode code = database.GetNumericalDataSource(measurementId, handedOver);
    // Ownership is taken before the code is checked, so the source is released on each return
    // path, including a failure that still handed one over.
    const std::unique_ptr<nuvl::TimeSeriesDatabase::NumericalDataSource> dataSource(handedOver);
    if (code != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Unable to get numerical data source for measurement id [%s]", "ExecuteQuery",
                 nuvl::Log::Bounded(measurementId).c_str());
        return code;
    }

    std::vector<nuvl::TimeSeriesDatabase::DataPoint> dataPoints;
    if (entity.characteristics.continuous) {
        NUVL_LOG(7, "[%lu][%s][trace] %s: Fetch with Average for id [%s]", "ExecuteQuery",
                 nuvl::Log::Bounded(measurementId).c_str());
        code = dataSource->FetchAverage(window, interval, dataPoints);
    } else {
        NUVL_LOG(7, "[%lu][%s][trace] %s: Fetch with Delta for id [%s]", "ExecuteQuery",
                 nuvl::Log::Bounded(measurementId).c_str());
        code = dataSource->FetchDelta(window, interval, dataPoints);
    }
    // Comparing with the room left avoids a sum that could overflow, and the subtraction cannot
    // wrap because answeredPoints grows only after this test passes. With 499990 points answered,
    // 10 more fit exactly and 11 are refused.
    if ((code == nuv::kelm::Code::OK || code == nuv::kelm::Code::INCOMPATIBLE_SAMPLING_PERIOD) &&
        dataPoints.size() > MAX_ANSWER_POINTS - answeredPoints) {
        NUVL_LOG(3, "[%lu][%s] %s: Answer refused: its measurements hold more than %zu data points", "ExecuteQuery",
                 MAX_ANSWER_POINTS);
        // Must be set before returning, since ProcessQuery relies on it to recognise this refusal.
        overBudget = true;
        return nuv::kelm::Code::CAPACITY_EXCEEDED;
    }
    // An incompatible sampling period still delivers points, so they are counted and written like
    // those of a full success.
    if (code == nuv::kelm::Code::OK || code == nuv::kelm::Code::INCOMPATIBLE_SAMPLING_PERIOD) {
        answeredPoints += dataPoints.size();
        FillDatapoints(dataPoints, result);
    } else {
        NUVL_LOG(3, "[%lu][%s] %s: Unable to fetch data, measurement id [%s] for time window [%s]", "ExecuteQuery",
                 nuvl::Log::Bounded(measurementId).c_str(), TimeWindowToString(window).c_str());
    }
    return code;
}

// On return the entry has been moved from, so the caller must not read it again.
void Service::AppendMeasurementResult(std::string measurementId, nlohmann::json& result,
                                      std::vector<nlohmann::json>& results)
{
    result[RESULT_MEASUREMENT_ID_KEY] = std::move(measurementId);
    // Moved: the entry is complete and its caller drops it.
    results.push_back(std::move(result));
}

void Service::FillDatapoints(const std::vector<nuvl::TimeSeriesDatabase::DataPoint>& dataPoints,
                             nlohmann::json& result)
{
    // This is a reference into the entry, so the points are built in their final place; any
    // earlier list is replaced.
    nlohmann::json& datapoints = result[DATAPOINTS_KEY];
    datapoints = nlohmann::json::array();
    auto& array = datapoints.get_ref<nlohmann::json::array_t&>();
    array.reserve(dataPoints.size());
    nuvl::TimeSeriesDatabase::Date::TextWriter dates;
    for (const auto& dataPoint : dataPoints) {
        // Members are put in place: a list of pairs would build and drop a small array per member.
        auto& members = array.emplace_back(nlohmann::json::value_t::object).get_ref<nlohmann::json::object_t&>();
        members.emplace(TIMESTAMP_KEY, dates.Write(dataPoint.timestamp));
        // JSON has no NaN number, so a bad point without a usable value carries the text instead.
        // A bad point holding 3.5 keeps 3.5 and is marked by its quality alone.
        if (dataPoint.good || !std::isnan(dataPoint.value)) {
            members.emplace(nuvl::Vocabulary::VALUE_KEY, dataPoint.value);
        } else {
            members.emplace(nuvl::Vocabulary::VALUE_KEY, NAN_VALUE_PAIR[1]);
        }
        // Good points get no quality member, so a reader must take its absence as good.
        if (!dataPoint.good) {
            members.emplace(nuvl::Vocabulary::QUALITY_KEY, BAD_QUALITY_PAIR[1]);
        }
    }
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
