/*
 * Picks the query interval for a measurement by trying a fixed list of candidates until one keeps
 * the number of points in the window within the limit. The sampling period, read from the
 * measurement's data source, selects the list. Each candidate is then checked against its own copy
 * of the window, adjusted for that candidate. CAPACITY_EXCEEDED is the one failure that moves the
 * search on to the next candidate; other codes end it and reach the caller. The helper caches
 * nothing, so each search for a measurement asks the database for the sampling period again.
 */
#include "services/query/interval_helper.h"

#include <memory>

#include "core/root_logger.h"
#include "services/query/names.h"
#include "services/query/time_window_text.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

namespace {
using nuvl::TimeSeriesDatabase::QueryInterval;
using nuvl::TimeSeriesDatabase::QueryIntervalToString;

const std::string CLASS_NAME = "Query::IntervalHelper";

// Candidates per stored sampling period, tried in order; each ends with "Day", the upper limit.
const std::vector<QueryInterval> CANDIDATE_INTERVALS_0 = {
    QueryInterval{0}, QueryInterval{1}, QueryInterval{2}, QueryInterval{3}, QueryInterval{4},  QueryInterval{5},
    QueryInterval{6}, QueryInterval{7}, QueryInterval{8}, QueryInterval{9}, QueryInterval{10}, QueryInterval{11}};
// Each list starts with the sampling period itself. Values left out are not tried for that period:
// when interval 1 gives too many points here, the search goes on with 4, because 2 and 3 are
// absent.
const std::vector<QueryInterval> CANDIDATE_INTERVALS_1 = {QueryInterval{1}, QueryInterval{4},  QueryInterval{5},
                                                          QueryInterval{6}, QueryInterval{8},  QueryInterval{9},
                                                          QueryInterval{10}, QueryInterval{11}};
const std::vector<QueryInterval> CANDIDATE_INTERVALS_2 = {QueryInterval{2}, QueryInterval{4},  QueryInterval{6},
                                                          QueryInterval{7}, QueryInterval{9},  QueryInterval{10},
                                                          QueryInterval{11}};
const std::vector<QueryInterval> CANDIDATE_INTERVALS_3 = {QueryInterval{3}, QueryInterval{5},  QueryInterval{7},
                                                          QueryInterval{8}, QueryInterval{9},  QueryInterval{10},
                                                          QueryInterval{11}};
// The order decides the result, since the first candidate that fits wins. A new interval has to be
// inserted at its place in the sequence, not appended.
const std::vector<QueryInterval> CANDIDATE_INTERVALS_4 = {QueryInterval{4}, QueryInterval{6}, QueryInterval{9},
                                                          QueryInterval{10}, QueryInterval{11}};
const std::vector<QueryInterval> CANDIDATE_INTERVALS_5 = {QueryInterval{5}, QueryInterval{8}, QueryInterval{9},
                                                          QueryInterval{10}, QueryInterval{11}};
const std::vector<QueryInterval> CANDIDATE_INTERVALS_6 = {QueryInterval{6}, QueryInterval{10}, QueryInterval{11}};
const std::vector<QueryInterval> CANDIDATE_INTERVALS_7 = {QueryInterval{7}, QueryInterval{9}, QueryInterval{10},
                                                          QueryInterval{11}};
const std::vector<QueryInterval> CANDIDATE_INTERVALS_8 = {QueryInterval{8}, QueryInterval{10}, QueryInterval{11}};
const std::vector<QueryInterval> CANDIDATE_INTERVALS_9 = {QueryInterval{9}, QueryInterval{10}, QueryInterval{11}};
// The last list: there is none for period 11, which GetIntervalsList therefore refuses.
const std::vector<QueryInterval> CANDIDATE_INTERVALS_10 = {QueryInterval{10}, QueryInterval{11}};
}  // namespace

IntervalHelper::IntervalHelper(nuvl::TimeSeriesDatabase::Rrd::Database& database) : database(database) {}

nuv::kelm::StatusCode IntervalHelper::ComputeBestInterval(
    const nuvl::TimeSeriesDatabase::TimeWindow& window,
    const nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy& strategy, const std::string& measurementId,
    QueryInterval& interval)
{
    // A placeholder that is read only after GetSamplingPeriod has succeeded.
    QueryInterval samplingPeriod = QueryInterval{0};
    const nuv::kelm::StatusCode code = GetSamplingPeriod(measurementId, samplingPeriod);
    // The code is passed on unchanged and the caller's interval stays as it was.
    if (code != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Fail to get sampling period (%s)", "ComputeBestInterval",
                 nuv::kelm::ConvertStatusCodeToString(code).c_str());
        return code;
    }
    return SearchBestInterval(samplingPeriod, window, strategy, interval);
}

nuv::kelm::StatusCode IntervalHelper::GetSamplingPeriod(const std::string& measurementId, QueryInterval& samplingPeriod)
{
    // Starts as null so that a look-up that sets nothing leaves the unique_ptr below empty, and
    // its destructor then has nothing to delete.
    nuvl::TimeSeriesDatabase::DataSource* handedOver = nullptr;
    nuv::kelm::StatusCode code = database.GetDataSource(measurementId, handedOver);
    // Owned from here on, whatever the answer.
    const std::unique_ptr<nuvl::TimeSeriesDatabase::DataSource> dataSource(handedOver);
    if (code != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Failed to get data source for measurement id [%s]", "GetSamplingPeriod",
                 nuvl::Log::Bounded(measurementId).c_str());
    } else {
        // Relies on the look-up having set the pointer whenever it answers OK. From here on the
        // result is the data source's own code.
        code = dataSource->GetSamplingPeriod(samplingPeriod);
    }
    return code;
}

// Writes the interval only on the two paths that return OK, so after a failure the caller still
// holds its earlier value.
nuv::kelm::StatusCode IntervalHelper::SearchBestInterval(
    QueryInterval samplingPeriod, const nuvl::TimeSeriesDatabase::TimeWindow& window,
    const nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy& strategy, QueryInterval& interval)
{
    const std::vector<QueryInterval>* candidates = GetIntervalsList(samplingPeriod);
    // A sampling period without a list ends the search before a candidate is tried.
    if (candidates == nullptr) {
        return nuv::kelm::Code::INTERNAL_FAILURE;
    }
    for (const QueryInterval candidate : *candidates) {
        // The original window is passed each time, so the adjustment made for one candidate does
        // not carry over to the next. Example for period 4: if interval 4 gives 6000 points and
        // interval 6 gives 1500, then 6000 exceeds 2500, the loop moves on, and 6 is chosen.
        const nuv::kelm::StatusCode code = CheckIfIntervalIsAdapted(window, candidate, strategy);
        if (code == nuv::kelm::Code::OK) {
            NUVL_LOG(7, "[%lu][%s][trace] %s: Optimal interval '%s' for time window [%s]", "SearchBestInterval",
                     QueryIntervalToString(candidate), TimeWindowToString(window).c_str());
            interval = candidate;
            return nuv::kelm::Code::OK;
        }
        // Stands before the fallback to DAY, so a window that cannot be adjusted or counted is
        // reported as an error instead of being answered with DAY.
        if (code != nuv::kelm::Code::CAPACITY_EXCEEDED) {
            NUVL_LOG(3, "[%lu][%s] %s: Failed to verify data points capacity for interval '%s'",
                     "SearchBestInterval", QueryIntervalToString(candidate));
            return code;
        }
        // Reached only when the candidate has too many points. DAY is accepted all the same, so an
        // OK from this method does not promise that the window stays within
        // MAX_DATA_POINTS_CAPACITY.
        if (candidate == nuvl::TimeSeriesDatabase::DAY) {
            NUVL_LOG(6, "[%lu][%s] %s: Upper limit 'Day' is used for time window [%s]", "SearchBestInterval",
                     TimeWindowToString(window).c_str());
            interval = nuvl::TimeSeriesDatabase::DAY;
            return nuv::kelm::Code::OK;
        }
    }
    // Every list ends with "Day", which the loop always answers.
    return nuv::kelm::Code::INTERNAL_FAILURE;
}

nuv::kelm::StatusCode IntervalHelper::CheckIfIntervalIsAdapted(
    const nuvl::TimeSeriesDatabase::TimeWindow& window, QueryInterval interval,
    const nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy& strategy)
{
    // AdjustTimeWindow changes its argument, hence the copy. The points are counted on the
    // adjusted window because rounding its ends can change their number.
    nuvl::TimeSeriesDatabase::TimeWindow adjusted = window;
    const nuv::kelm::StatusCode code =
        nuvl::TimeSeriesDatabase::TimeWindowHelper::AdjustTimeWindow(interval, strategy, adjusted);
    if (code != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Unable to adjust time window [%s]", "CheckIfIntervalIsAdapted",
                 TimeWindowToString(window).c_str());
        return code;
    }
    return CheckDataPointsCapacity(adjusted, interval);
}

nuv::kelm::StatusCode IntervalHelper::CheckDataPointsCapacity(const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                                              QueryInterval interval)
{
    // Meaningful only once CalculateDataPointsCapacity has answered OK, which is why the code is
    // tested before the comparison.
    unsigned int capacity = 0;
    const nuv::kelm::StatusCode code =
        nuvl::TimeSeriesDatabase::TimeWindowHelper::CalculateDataPointsCapacity(window, interval, capacity);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    // A strict comparison: 2500 points pass, 2501 are refused.
    if (capacity > MAX_DATA_POINTS_CAPACITY) {
        // Also reached during an ordinary search, once per candidate that is too fine for the
        // window, so the message alone does not mean that the query failed.
        NUVL_LOG(3,
                 "[%lu][%s] %s: Query interval [%s] exceeds maximum data points capacity (allowed: [%i], "
                 "calculated: [%i])",
                 "CheckDataPointsCapacity", QueryIntervalToString(interval),
                 static_cast<int>(MAX_DATA_POINTS_CAPACITY), static_cast<int>(capacity));
        return nuv::kelm::Code::CAPACITY_EXCEEDED;
    }
    return nuv::kelm::Code::OK;
}

// Hands out a pointer to a constant of this file, which the caller must neither free nor change.
const std::vector<QueryInterval>* IntervalHelper::GetIntervalsList(QueryInterval samplingPeriod)
{
    // The cast allows matching on plain numbers. A new sampling period needs both a list above and
    // a case here, otherwise it ends in the default branch.
    switch (static_cast<int>(samplingPeriod)) {
    case 0:
        return &CANDIDATE_INTERVALS_0;
    case 1:
        return &CANDIDATE_INTERVALS_1;
    case 2:
        return &CANDIDATE_INTERVALS_2;
    case 3:
        return &CANDIDATE_INTERVALS_3;
    case 4:
        return &CANDIDATE_INTERVALS_4;
    case 5:
        return &CANDIDATE_INTERVALS_5;
    case 6:
        return &CANDIDATE_INTERVALS_6;
    case 7:
        return &CANDIDATE_INTERVALS_7;
    case 8:
        return &CANDIDATE_INTERVALS_8;
    case 9:
        return &CANDIDATE_INTERVALS_9;
    case 10:
        return &CANDIDATE_INTERVALS_10;
    default:
        NUVL_LOG(3, "[%lu][%s] %s: Invalid sampling period '%s'", "GetIntervalsList",
                 QueryIntervalToString(samplingPeriod));
        return nullptr;
    }
}

nuv::kelm::StatusCode IntervalHelper::GetIntervalFromString(const std::string& name, QueryInterval& interval)
{
    // The look-up is exact, so "Hour" is found while "hour" is not.
    const auto found = INTERVAL_BY_NAME.find(name);
    if (found == INTERVAL_BY_NAME.end()) {
        NUVL_LOG(3, "[%lu][%s] %s: Unsupported interval [%s]", "GetIntervalFromString",
                 nuvl::Log::Bounded(name).c_str());
        // The interval is left untouched on this path, so callers have to check the code before
        // using it.
        return nuv::kelm::Code::INVALID_VALUE;
    }
    interval = found->second;
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
