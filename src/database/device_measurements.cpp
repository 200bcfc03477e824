/*
 * Files measurement ids by device and reads them back. Ids go in one at a time through
 * AddMeasurement, which derives the root id; GetDevices gives the root ids in use, and each can be
 * passed to GetMeasurements.
 */
#include "database/device_measurements.h"

#include "core/root_logger.h"
#include "verdan/verdan_id.h"

namespace nuvl::VerdanExtensionHistorization::Database {

namespace {
const std::string CLASS_NAME = "Database::DeviceMeasurements";
}

nuv::kelm::StatusCode DeviceMeasurements::AddMeasurement(const std::string& measurementId)
{
    std::string rootId;
    const nuv::kelm::StatusCode code = Verdan::VerdanId::GetRootVerdanId(measurementId, rootId);
    if (code != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Failed to extract root Verdan id from '%s'", "AddMeasurement",
                 measurementId.c_str());
        return code;
    }
    // The first id of a device creates its list, once the root id is known, so a rejected id
    // leaves no empty entry. For instance, "a.b.c.x" and "a.b.c.y" both go under "a.b.c.".
    measurementsByRootId[rootId].push_back(measurementId);
    return nuv::kelm::Code::OK;
}

void DeviceMeasurements::GetMeasurements(const std::string& rootId, std::vector<std::string>& measurementIds) const
{
    const auto found = measurementsByRootId.find(rootId);
    if (found == measurementsByRootId.end()) {
        measurementIds.clear();
        return;
    }
    // Replaces what the caller's vector held, whereas GetDevices adds to it.
    measurementIds = found->second;
}

void DeviceMeasurements::GetDevices(std::vector<std::string>& rootIds) const
{
    for (const auto& [rootId, measurementIds] : measurementsByRootId) {
        rootIds.push_back(rootId);
    }
}

}  // namespace nuvl::VerdanExtensionHistorization::Database
