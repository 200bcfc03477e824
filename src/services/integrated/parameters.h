#pragma once
#include <string>
#include <vector>

#include "measurement/characteristics.h"
#include "timeseries/date.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery {

struct MeasurementParameter {
    Measurement::Entity entity;
    nuvl::TimeSeriesDatabase::TimeWindow timeWindow;
};

class Parameters {
public:
    Parameters() = default;
    virtual ~Parameters() = default;
    Parameters(const Parameters&) = default;
    Parameters& operator=(const Parameters&) = default;

    // The reference is valid only until the next call: the vector may grow.
    MeasurementParameter& AddMeasurement(const std::string& measurementId);

    bool operator==(const Parameters& other) const;

    // One interval for every fetch of the request.
    nuvl::TimeSeriesDatabase::QueryInterval interval = nuvl::TimeSeriesDatabase::DAY;
    std::vector<MeasurementParameter> measurements;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery
