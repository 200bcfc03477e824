#pragma once
#include "core/status.h"
#include "database/device_measurements.h"
#include "timeseries/rrd_database.h"

namespace nuvl::VerdanExtensionHistorization::Database {

// Groups the stored measurements of the time-series database by device.
class Manager {
public:
    explicit Manager(nuvl::TimeSeriesDatabase::Rrd::Database& database);
    virtual ~Manager() = default;

    // Adds every stored measurement to deviceMeasurements; a name without a root id is skipped.
    // The database's code when it cannot list its data sources.
    virtual nuv::kelm::StatusCode GetAllMeasurements(DeviceMeasurements& deviceMeasurements);

private:
    nuvl::TimeSeriesDatabase::Rrd::Database& database;
};

}  // namespace nuvl::VerdanExtensionHistorization::Database
