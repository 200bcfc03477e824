/*
 * Reads the data source names from the time-series database and hands each to a
 * DeviceMeasurements, which files it by device.
 */
#include "database/manager.h"

#include <set>
#include <string>

#include "core/root_logger.h"

namespace nuvl::VerdanExtensionHistorization::Database {

namespace {
const std::string CLASS_NAME = "Database::Manager";
}

Manager::Manager(nuvl::TimeSeriesDatabase::Rrd::Database& database) : database(database) {}

nuv::kelm::StatusCode Manager::GetAllMeasurements(DeviceMeasurements& deviceMeasurements)
{
    // A set, so one call adds each name once; a second call with the same deviceMeasurements
    // appends the ids again.
    std::set<std::string> names;
    const nuv::kelm::StatusCode code = database.ListDataSources(names);
    if (code != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Failed to list data sources", "GetAllMeasurements");
        return code;
    }
    for (const std::string& name : names) {
        // One unusable name does not fail the listing: of three names, one without a root id, two
        // are filed and OK is returned.
        if (deviceMeasurements.AddMeasurement(name) != nuv::kelm::Code::OK) {
            NUVL_LOG(7, "[%lu][%s][trace] %s: measurement '%s' is skipped", "GetAllMeasurements", name.c_str());
        }
    }
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::VerdanExtensionHistorization::Database
