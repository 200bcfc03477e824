#pragma once
// Runs the query of one measurement and appends its answer entry.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "core/status.h"
#include "timeseries/date.h"
#include "timeseries/rrd_database.h"

namespace nuvl::VerdanExtensionHistorization::Measurement {
class Entity;
}

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

// ["quality", "Bad"] and ["value", "NaN"]: members of a bad data point, built once.
extern const nlohmann::json BAD_QUALITY_PAIR;
extern const nlohmann::json NAN_VALUE_PAIR;

// Data points of one answer, all its measurements together: beyond them the answer is refused
// (Code::CAPACITY_EXCEEDED), as it would take several hundred bytes of memory per point.
inline constexpr std::size_t MAX_ANSWER_POINTS = 500000;

class Service {
public:
    explicit Service(nuvl::TimeSeriesDatabase::Rrd::Database& database);
    virtual ~Service() {}

    // Appends exactly one entry for the measurement; 0, 79 (data kept) or 9. Once the answer
    // passes MAX_ANSWER_POINTS, every entry is dropped and 71 answered from then on.
    nuv::kelm::StatusCode ProcessQuery(const Measurement::Entity& entity,
                                       const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                       nuvl::TimeSeriesDatabase::QueryInterval interval,
                                       std::vector<nlohmann::json>& results);
    virtual nuv::kelm::StatusCode ExecuteQuery(const Measurement::Entity& entity,
                                               const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                               nuvl::TimeSeriesDatabase::QueryInterval interval,
                                               nlohmann::json& result);
    static void AppendMeasurementResult(std::string measurementId, nlohmann::json& result,
                                        std::vector<nlohmann::json>& results);
    static void FillDatapoints(const std::vector<nuvl::TimeSeriesDatabase::DataPoint>& dataPoints,
                               nlohmann::json& result);

private:
    nuvl::TimeSeriesDatabase::Rrd::Database& database;
    // Points of this request's answer so far; once over the bound, the answer is dropped.
    std::size_t answeredPoints = 0;
    bool overBudget = false;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
