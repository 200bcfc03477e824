#pragma once
#include <map>
#include <string>
#include <vector>

#include "core/status.h"

namespace nuvl::VerdanExtensionHistorization::Database {

// Stored measurement ids filed under the root id of their device.
class DeviceMeasurements {
public:
    DeviceMeasurements() = default;
    virtual ~DeviceMeasurements() = default;

    // Appends the id to its device's list (no duplicate check); the platform's code when the id
    // has no root id.
    nuv::kelm::StatusCode AddMeasurement(const std::string& measurementId);
    // The ids filed under rootId, or an empty list when none are.
    void GetMeasurements(const std::string& rootId, std::vector<std::string>& measurementIds) const;
    // Appends every root id, ascending.
    void GetDevices(std::vector<std::string>& rootIds) const;

private:
    // Every list holds at least one id.
    std::map<std::string, std::vector<std::string>> measurementsByRootId;
};

}  // namespace nuvl::VerdanExtensionHistorization::Database
