/*
 * Answers two listing requests from the measurements held in the database. For measurements, the
 * requested device ids are checked, turned into root ids and looked up by root, then reported
 * under the ids the caller sent. For devices, the stored root ids are turned back into device ids
 * with the same short id that the first path demands. Both write to the response only after the
 * database read has succeeded.
 */
#include "services/list/service.h"

#include "core/root_logger.h"
#include "json/json_parser.h"
#include "services/query/names.h"
#include "verdan/verdan_id.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities {

namespace {
const std::string CLASS_NAME = "ListHistorizedEntities::Service";

// A device's own id carries this short id; the device listing answers root id + this.
const std::string DEVICE_SHORT_ID = "81";
}  // namespace

Service::Service(Database::Manager& manager) : manager(&manager) {}

// Each step feeds the next: ids, then pairs of id and root, then the answer. The ids are all
// checked before the database is read, so one bad id refuses the whole request.
nuv::kelm::StatusCode Service::GetHistorizedMeasurements(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                        nlohmann::json& response)
{
    std::set<std::string> deviceIds;
    nuv::kelm::StatusCode code = ExtractDeviceVerdanIdList(parameters, deviceIds);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    DeviceRootIds deviceRootIds;
    code = GetDeviceRootVerdanIds(deviceIds, deviceRootIds);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    return GetSampledMeasurementsAndBuildResponse(deviceRootIds, response);
}

nuv::kelm::StatusCode Service::GetHistorizedDevices(nlohmann::json& response)
{
    Database::DeviceMeasurements deviceMeasurements;
    const nuv::kelm::StatusCode code = manager->GetAllMeasurements(deviceMeasurements);
    if (code != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Failed to get all device measurements", "GetHistorizedDevices");
        return code;
    }
    std::vector<std::string> rootIds;
    deviceMeasurements.GetDevices(rootIds);
    // Made an array up front, so that with no stored device the answer is an empty list and not
    // null.
    nlohmann::json deviceIds = nlohmann::json::array();
    for (const std::string& rootId : rootIds) {
        // A root id "abc" is answered as "abc81".
        deviceIds.push_back(rootId + DEVICE_SHORT_ID);
    }
    response[Query::DEVICE_IDS_KEY] = std::move(deviceIds);
    return nuv::kelm::Code::OK;
}

// Accepts only a non-empty array of strings: ["a81", "b81", "a81"] gives two ids, while [], null,
// "a81" and ["a81", 5] are all INVALID_VALUE. The form of each id is checked later, in
// GetDeviceRootVerdanId.
nuv::kelm::StatusCode Service::ExtractDeviceVerdanIdList(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                         std::set<std::string>& deviceIds)
{
    nlohmann::json value;
    if (Json::Parser::CheckAndParsePathForJsonValue(parameters.payload, "/" + Query::DEVICE_IDS_KEY, value) !=
        nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Failed to parse invoke parameters", "ExtractDeviceVerdanIdList");
        return nuv::kelm::Code::INVALID_VALUE;
    }
    if (value.is_array()) {
        // Checked first: converting an element that is not a string would throw out of the request.
        for (const nlohmann::json& element : value) {
            if (!element.is_string()) {
                NUVL_LOG(3, "[%lu][%s] %s: Wrong type for device ids [%s]", "ExtractDeviceVerdanIdList",
                         nuvl::Log::Bounded(value.dump()).c_str());
                return nuv::kelm::Code::INVALID_VALUE;
            }
        }
        // The set drops duplicates and sorts, so the answer follows the order of the ids and not
        // that of the request.
        deviceIds = value.get<std::set<std::string>>();
        if (deviceIds.empty()) {
            NUVL_LOG(3, "[%lu][%s] %s: Empty device ids list", "ExtractDeviceVerdanIdList");
            return nuv::kelm::Code::INVALID_VALUE;
        }
        return nuv::kelm::Code::OK;
    }
    // Kept apart from the wrong-type case only for its log text; the code is the same.
    if (value.is_null() || (value.is_object() && value.empty())) {
        NUVL_LOG(3, "[%lu][%s] %s: Empty device ids field", "ExtractDeviceVerdanIdList");
        return nuv::kelm::Code::INVALID_VALUE;
    }
    NUVL_LOG(3, "[%lu][%s] %s: Wrong type for device ids [%s]", "ExtractDeviceVerdanIdList",
             nuvl::Log::Bounded(value.dump()).c_str());
    return nuv::kelm::Code::INVALID_VALUE;
}

// Keeps the id beside its root, since the lookup needs the root and the answer needs the id. On an
// error the pairs already added stay, so the caller must drop them.
nuv::kelm::StatusCode Service::GetDeviceRootVerdanIds(const std::set<std::string>& deviceIds,
                                                      DeviceRootIds& deviceRootIds)
{
    for (const std::string& deviceId : deviceIds) {
        std::string rootId;
        const nuv::kelm::StatusCode code = GetDeviceRootVerdanId(deviceId, rootId);
        if (code != nuv::kelm::Code::OK) {
            return code;
        }
        deviceRootIds.emplace_back(deviceId, rootId);
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode Service::GetDeviceRootVerdanId(const std::string& deviceId, std::string& rootId)
{
    Verdan::VerdanId::Fields fields;
    if (Verdan::VerdanId::ValidateDeviceIdAndExtractFields(deviceId, fields) != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: No short id in verdan id [%s]", "GetDeviceRootVerdanId",
                 nuvl::Log::Bounded(deviceId).c_str());
        return nuv::kelm::Code::INVALID_VALUE;
    }
    // A well-formed id can carry another short id, say "12". Without this test its root would be
    // listed as if the device itself had been requested.
    if (fields.shortId != DEVICE_SHORT_ID) {
        NUVL_LOG(3, "[%lu][%s] %s: Verdan id [%s] does not correspond to a device component", "GetDeviceRootVerdanId",
                 nuvl::Log::Bounded(deviceId).c_str());
        return nuv::kelm::Code::INVALID_VALUE;
    }
    return Verdan::VerdanId::GetRootVerdanId(deviceId, rootId);
}

nuv::kelm::StatusCode Service::GetSampledMeasurementsAndBuildResponse(const DeviceRootIds& deviceRootIds,
                                                                      nlohmann::json& response)
{
    Database::DeviceMeasurements deviceMeasurements;
    // One read serves all the devices; the loop below only looks things up in this local copy.
    const nuv::kelm::StatusCode code = manager->GetAllMeasurements(deviceMeasurements);
    if (code != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Failed to get all device measurements", "GetSampledMeasurementsAndBuildResponse");
        return code;
    }
    // The reference points into response, so response must not be restructured while the loop adds
    // entries. Assigning the array also replaces any earlier value under this key.
    nlohmann::json& answers = response[Query::DEVICE_HISTORIZED_MEASUREMENTS_KEY];
    answers = nlohmann::json::array();
    for (const auto& deviceRootId : deviceRootIds) {
        AddDeviceMeasurementsToResponse(deviceMeasurements, deviceRootId, deviceRootId.second, answers);
    }
    return nuv::kelm::Code::OK;
}

void Service::AddDeviceMeasurementsToResponse(const Database::DeviceMeasurements& deviceMeasurements,
                                              const std::pair<std::string, std::string>& deviceRootId,
                                              const std::string& rootId, nlohmann::json& answers)
{
    std::vector<std::string> measurementIds;
    deviceMeasurements.GetMeasurements(rootId, measurementIds);
    // The entry is added even when no measurement was found, with an empty list, so each requested
    // device appears in the answer. Both inner pairs start with a string key, which makes the JSON
    // library build an object here and not an array.
    answers.push_back({{Query::DEVICE_ID_KEY, deviceRootId.first}, {Query::MEASUREMENT_NAMES_KEY, measurementIds}});
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities
