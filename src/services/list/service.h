/*
 * Declares the listing service. The static steps check ids and shape the answer without a
 * database, while the other methods read through the manager.
 */
#pragma once
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "database/manager.h"
#include "graph/kelm_object.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities {

// Lists the stored measurements of requested devices, and the devices that have stored data.
class Service {
public:
    using DeviceRootIds = std::vector<std::pair<std::string, std::string>>;  // (device id, root id)

    // Stores the address of manager, which must outlive the service.
    explicit Service(Database::Manager& manager);
    virtual ~Service() = default;

    // Fills response only on success; every refusal of "device_ids" is 28.
    virtual nuv::kelm::StatusCode GetHistorizedMeasurements(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                           nlohmann::json& response);
    // Sets only the device list key and leaves response as it was on failure.
    virtual nuv::kelm::StatusCode GetHistorizedDevices(nlohmann::json& response);

    // Replaces the content of deviceIds when the field is an array of strings.
    static nuv::kelm::StatusCode ExtractDeviceVerdanIdList(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                           std::set<std::string>& deviceIds);
    // Appends to deviceRootIds without clearing it.
    static nuv::kelm::StatusCode GetDeviceRootVerdanIds(const std::set<std::string>& deviceIds,
                                                        DeviceRootIds& deviceRootIds);
    // Succeeds only for an id that carries the device's own short id.
    static nuv::kelm::StatusCode GetDeviceRootVerdanId(const std::string& deviceId, std::string& rootId);
    // Expects roots that have already passed the id checks.
    nuv::kelm::StatusCode GetSampledMeasurementsAndBuildResponse(const DeviceRootIds& deviceRootIds,
                                                                 nlohmann::json& response);
    // Looks up by rootId but reports deviceRootId.first; answers must already be an array.
    static void AddDeviceMeasurementsToResponse(const Database::DeviceMeasurements& deviceMeasurements,
                                                const std::pair<std::string, std::string>& deviceRootId,
                                                const std::string& rootId, nlohmann::json& answers);

private:
    // Not owned and never null, as it is taken from a reference.
    Database::Manager* manager;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities
