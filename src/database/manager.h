#pragma once
#include <map>
#include <string>
#include <vector>

#include "core/status.h"
#include "timeseries/rrd_database.h"

namespace nuvl::VerdanExtensionHistorization::Database {

// Stored measurement ids filed under the root id of their device.
class DeviceMeasurements {
public:
    DeviceMeasurements() = default;
    virtual ~DeviceMeasurements() = default;

    nuv::kelm::StatusCode AddMeasurement(const std::string& measurementId);
    void GetMeasurements(const std::string& rootId, std::vector<std::string>& measurementIds) const;
    void GetDevices(std::vector<std::string>& rootIds) const;

private:
    std::map<std::string, std::vector<std::string>> measurementsByRootId;
};

class Manager {
public:
    explicit Manager(nuvl::TimeSeriesDatabase::Rrd::Database& database);
    virtual ~Manager() = default;
    virtual nuv::kelm::StatusCode GetAllMeasurements(DeviceMeasurements& deviceMeasurements);

private:
    nuvl::TimeSeriesDatabase::Rrd::Database& database;
};

}  // namespace nuvl::VerdanExtensionHistorization::Database
