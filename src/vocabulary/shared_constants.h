/*
 * Defines constant strings, followed in places by a set and a map built from them. Objects in one
 * source file are constructed from top to bottom, so a string must stay above the container that
 * copies it, and an including file's own start-up objects can use these because the include comes
 * first. Several names carry the same text and are independent objects: changing one does not
 * change its twins. Comparison is case-sensitive, and some texts differ in nothing but case.
 */
#pragma once
// The platform's shared vocabulary: keys of graph documents and messages, relation and attribute
// names, event, state and quality names, module names and level names. Every file that includes
// this header holds its own copy (internal linkage), built before the entry function runs.
#include <map>
#include <set>
#include <string>

namespace nuvl::Vocabulary {
namespace {
const std::string BRIDGE_COMPONENT_KEY = "bridge_component";
const std::string IN_REL_KEY = "_in_rel";
const std::string OUT_REL_KEY = "_out_rel";
const std::string REL_KEY = "rel";
const std::string STY_KEY = "sty";
// Brings its own underscore, so it is joined without a separator: "zone" plus this gives
// "zone_id", the same text as ZONE_ID_KEY.
const std::string ID_SUFFIX = "_id";
const std::string ZIGBEE_ADDRESS_KEY = "zigbee_address";
const std::string VARIANTS_KEY = "_variants";
// The underscores at both ends and the capital letters are part of the key, here and in the next
// one; a lookup without them finds nothing.
const std::string UNIQUE_ID_KEY = "_uniqueID_";
const std::string REJECTED_DEVICE_IDS_KEY = "_rejectedDeviceIds_";
const std::string PERIOD_KEY = "period";
const std::string MANAGES_KEY = "manages";
const std::string SAMPLES_KEY = "samples";
const std::string COLON_SEPARATOR = ":";
const std::string UNDERSCORE_SEPARATOR = "_";
const std::string COMMA_SEPARATOR = ",";
// Same text as STATUS_FIELD further down; a rename has to cover both.
const std::string STATUS_KEY = "status";
// One of three constants with the text "value", beside VALUE_KEY and PIN_VALUE. They are equal
// when compared, so code cannot tell from the text which one was used.
const std::string VALUE_FIELD = "value";
const std::string VALUES_KEY = "values";
const std::string RETURN_KEY = "return";
const std::string EXCEPTION_KEY = "exception";
// Camel case, like peerAddress and peerPort below, whereas most keys here use underscores; the
// spelling has to be kept exactly.
const std::string CONTENT_TYPE_KEY = "contentType";
const std::string RESULT_KEY = "result";
const std::string PARAM_KEY = "param";
const std::string PROTOCOL_KEY = "protocol";
const std::string PEER_ADDRESS_KEY = "peerAddress";
const std::string PEER_PORT_KEY = "peerPort";
const std::string RT_KEY = "RT";
const std::string RETAIN_KEY = "RETAIN";
const std::string ALARM_ENGINE_KEY = "ALARM_ENGINE";
const std::string METADATA_KEY = "METADATA";
const std::string HAS_ALARM_KEY = "has_alarm";
const std::string HAS_STATUS_ALARM_KEY = "has_status_alarm";
const std::string HAS_CHILD_KEY = "has_child";
const std::string HAS_DEVICE_KEY = "has_device";
const std::string HAS_CONNECTION_KEY = "has_connection";
const std::string HAS_ELEMENT_KEY = "has_element";
const std::string HAS_VALUE_KEY = "has_value";
const std::string HAS_INFORMATION_KEY = "has_information";
const std::string HAS_FUNCTION_KEY = "has_function";
const std::string HAS_MODULE_KEY = "has_module";
const std::string HAS_LOAD_KEY = "has_load";
const std::string HAS_PIN_KEY = "has_pin";
const std::string HAS_SETTINGS_KEY = "has_settings";
const std::string HAS_SERVICE_KEY = "has_service";
const std::string HAS_VIRTUAL_DEVICE_KEY = "has_virtual_device";
const std::string IS_LINKED_TO_KEY = "is_linked_to";
const std::string VIRTUALIZE_KEY = "virtualize";
const std::string HAS_SAMPLING_GROUP_KEY = "has_sampling_group";
const std::string CAN_CONFIGURE_KEY = "can_configure";
const std::string PROVIDES_MEASUREMENTS_TO_KEY = "provides_measurements_to";
const std::string PROVIDES_USAGE_TO_KEY = "provides_usage_to";
const std::string PROVIDES_CONTEXT_TO_KEY = "provides_context_to";
const std::string PROVIDES_COMMODITY_TO_KEY = "provides_commodity_to";
const std::string NAME_KEY = "name";
const std::string ALIAS_KEY = "alias";
const std::string ENUM_KEY = "enum";
const std::string FIRMWARE_NAME_KEY = "firmware_name";
const std::string LABEL_KEY = "label";
const std::string LOCKED_KEY = "locked";
const std::string MODE_KEY = "mode";
const std::string MIN_KEY = "min";
const std::string MAX_KEY = "max";
const std::string MAX_LENGTH_KEY = "max_length";
const std::string REVISION_KEY = "revision";
const std::string LAST_SECURITY_VERSION_KEY = "last_security_version";
const std::string INSTALLATION_STATUS_KEY = "installation_status";
const std::string INSTALLATION_PROGRESSION_KEY = "installation_progression";
const std::string STEP_KEY = "step";
const std::string REGEX_KEY = "regex";
// The query service writes each data point's value under this key, so a change here alters the
// answers it sends.
const std::string VALUE_KEY = "value";
const std::string STATUS_FIELD = "status";
const std::string CONTEXT_KEY = "context";
const std::string ID_KEY = "id";
const std::string PARAMETERS_KEY = "parameters";
const std::string PARAMETERS_INFO_KEY = "parameters_info";
// Same text as ALARM_STATE further down.
const std::string STATE_KEY = "state";
const std::string ACTION_KEY = "action";
// Capitalised, unlike START_KEY, whose text is "start"; the two do not match each other.
const std::string ACTION_START = "Start";
const std::string ACTION_STOP = "Stop";
const std::string USE_INSTALL_CODE_KEY = "use_install_code";
const std::string WHITELIST_KEY = "whitelist";
const std::string ADDRESS_KEY = "address";
const std::string UNIT_ID_KEY = "unit_id";
const std::string INSTALL_CODE_KEY = "install_code";
const std::string NETWORK_OPTIMIZATION_KEY = "network_optimization";
const std::string DEVICE_ID_KEY = "device_id";
const std::string FORCED_REMOVAL_KEY = "forced_removal";
const std::string DURATION_KEY = "duration";
const std::string PASSWORD_POLICY_KEY = "password_policy_specification";
const std::string PIN_NAME_KEY = "pin_name";
const std::string ELEMENTS_KEY = "elements";
const std::string TOPIC_KEY = "topic";
const std::string PIN_VALUE = "value";
// The dot and the trailing underscore belong to one flat key; the dot does not make nlohmann::json
// descend into a nested object.
const std::string IDENT_PRODUCT_ID_KEY = "ident.ProductId_";
const std::string STATUS_TYPE_KEY = "status_type";
// A key whose name contains "false", not a truth value; those texts are FALSE_TEXT and
// STATUS_FALSE_TEXT.
const std::string STATUS_FALSE_KEY = "status_false";
const std::string STATUS_NAME_KEY = "status_name";
const std::string STATUS_TRUE_KEY = "status_true";
const std::string STATUS_POLARITY_KEY = "status_polarity";
const std::string FORMAT_JSON = "JSON";
const std::string FORMAT_FILE = "FILE";
const std::string COUNT_ELEMENT_KEY = "count_element";
const std::string CUSTOM_COUNT_ELEMENT_KEY = "custom_count_element";
const std::string CUSTOM_FLOW_ELEMENT_KEY = "custom_flow_element";
const std::string CUSTOM_COUNT_ELEMENT_UNIT_KEY = "custom_count_element_unit";
const std::string CUSTOM_FLOW_ELEMENT_UNIT_KEY = "custom_flow_element_unit";
const std::string SOURCE_ID_KEY = "source_id";
const std::string IEEE_ADDRESS_KEY = "ieee_address";
const std::string NTWK_ADDRESS_KEY = "ntwk_address";
const std::string PAN_ID_KEY = "pan_id";
const std::string EXTENDED_PAN_ID_KEY = "extended_pan_id";
// Compare these as whole strings: "ZigBee.Lqi" is also the start of "ZigBee.LqiLink", so a prefix
// test would accept both. The same holds for the Rssi and Per pairs.
const std::string ZIG_BEE_LQI_KEY = "ZigBee.Lqi";
const std::string ZIG_BEE_RSSI_KEY = "ZigBee.Rssi";
const std::string ZIG_BEE_PER_KEY = "ZigBee.Per";
const std::string ZIG_BEE_LQI_LINK_KEY = "ZigBee.LqiLink";
const std::string ZIG_BEE_RSSI_LINK_KEY = "ZigBee.RssiLink";
const std::string ZIG_BEE_PER_LINK_KEY = "ZigBee.PerLink";
const std::string ZIG_BEE_QUALITY_LEVEL_KEY = "ZigBee.QualityLevel";
const std::string QUALITY_GOOD = "Good";
// The query service writes this text for a point that is not good. It copies the string into a
// JSON value at start-up and reuses that value for each such point.
const std::string QUALITY_BAD = "Bad";
const std::string QUALITY_QUESTIONABLE = "Questionable";
// These two are strings, not booleans: stored in a JSON value, TRUE_TEXT comes out as "true" in
// quotes.
const std::string FALSE_TEXT = "false";
const std::string TRUE_TEXT = "true";
const std::string QUALITY_KEY = "quality";
const std::string DATETIME_KEY = "datetime";
const std::string IOT_PLENK_DEVICE_KEY = "iot.plenk.Device";
const std::string DEVICE_COMPONENT_KEY = "Device.Component";
const std::string START_LOCAL_AUTO_DIAG_SERVICE = "Private.StartLocalAutoDiag.Service";
const std::string MQTT_DEVICE_INFO_KEY = "mqtt/deviceInfo";
const std::string MQTT_HEALTH_KEY = "mqtt/health";
const std::string EVENT_TOPIC = "event";
// Same texts as MODEL_ADDED and MODEL_REMOVED, so an event and a model change cannot be told apart
// by this word alone.
const std::string ADDED_EVENT = "added";
const std::string REMOVED_EVENT = "removed";
const std::string ALARM_CHANGED_KEY = "alarmChanged";
const std::string RELOAD_KEY = "reload";
const std::string BIND_KEY = "bind";
const std::string UNBIND_KEY = "unbind";
const std::string CONNECTED_EVENT = "connected";
const std::string DISCONNECTED_EVENT = "disconnected";
const std::string STARTED_EVENT = "started";
const std::string STOPPED_EVENT = "stopped";
const std::string UPDATED_EVENT = "updated";
const std::string START_DISCOVERY_KEY = "startDiscovery";
const std::string STOP_DISCOVERY_KEY = "stopDiscovery";
const std::string OK_KEY = "ok";
const std::string WARNING_KEY = "warning";
const std::string CRITICAL_KEY = "critical";
// States are capitalised and events are not: "Connected" here never equals the "connected" of
// CONNECTED_EVENT. "NotConnected" also contains "Connected", so a substring search would mistake
// one for the other.
const std::string STATE_NOT_CONNECTED = "NotConnected";
const std::string STATE_CONNECTED = "Connected";
const std::string STATE_ENABLED = "Enabled";
const std::string STATE_DISABLED = "Disabled";
const std::string BUSINESS_KEY = "business";
const std::string INTERNAL_KEY = "internal";
const std::string ALARM_STATE = "state";
const std::string CUSTOMER_ALARM_NAME_KEY = "customer_alarm_name";
const std::string CUSTOMER_ALARM_DESCRIPTION_KEY = "customer_alarm_description";
const std::string TYPE_KEY = "type";
const std::string CRITICALITY_KEY = "criticality";
const std::string NORMAL_PROCESS_CONDITION_KEY = "normal_process_condition";
const std::string ABNORMAL_PROCESS_CONDITION_KEY = "abnormal_process_condition";
// Capitalised forms, distinct from the lower-case FALSE_TEXT and TRUE_TEXT; using one pair for the
// other makes a comparison fail.
const std::string STATUS_FALSE_TEXT = "False";
const std::string STATUS_TRUE_TEXT = "True";
const std::string TOGGLE_KEY = "Toggle";
const std::string CUSTOM_KEY = "Custom";
const std::string REVERSED_KEY = "Reversed";
// Contains the text of REVERSED_KEY, so the two must be compared whole.
const std::string NOT_REVERSED_KEY = "NotReversed";
// These five dotted names parallel the plain keys from STATUS_TYPE_KEY to STATUS_POLARITY_KEY:
// "IoStatus.StatusType" stands beside "status_type". Neither form is derived from the other, so
// both are maintained by hand.
const std::string IO_STATUS_STATUS_TYPE_KEY = "IoStatus.StatusType";
const std::string IO_STATUS_STATUS_NAME_KEY = "IoStatus.StatusName";
const std::string IO_STATUS_STATUS_FALSE_KEY = "IoStatus.StatusFalse";
const std::string IO_STATUS_STATUS_TRUE_KEY = "IoStatus.StatusTrue";
const std::string IO_STATUS_STATUS_POLARITY_KEY = "IoStatus.StatusPolarity";
const std::string IO_BLOCK_PIN_INPUT_STATUS_KEY = "IoBlock.PinInputStatus";
const std::string ACTIVE = "Active";
const std::string INACTIVE = "Inactive";
const std::string ALARM_IO_STATUS_ALARM_KEY = "Alarm.IoStatusAlarm";
// The module names end with MODULE_IO_BLOCK, and PLATFORM_MODULES below repeats each of them. A
// name added here does not enter that set by itself.
const std::string MODULE_ZIGBEE = "zigbee";
const std::string MODULE_FW_UP = "fw_up";
// Ends with the whole text of MODULE_MODBUS, so a search for "modbus" inside a name would hit both
// modules.
const std::string MODULE_LOCAL_MODBUS = "local_modbus";
const std::string MODULE_EDGE_APPLICATION = "edge_application";
const std::string MODULE_HEALTH = "health";
const std::string MODULE_MODBUS = "modbus";
// Same text as EVENT_TOPIC.
const std::string MODULE_EVENT = "event";
const std::string MODULE_SECURITY = "security";
const std::string MODULE_HISTORIZATION = "historization";
const std::string MODULE_OSK_SYSTEM = "osk_system";
const std::string MODULE_LOCAL_DEVICE = "local_device";
const std::string MODULE_DIAG = "diag";
const std::string MODULE_TOPO = "topo";
const std::string MODULE_IO_BLOCK = "io_block";

// Holds copies of the strings above, which must therefore be constructed first. Membership is by
// exact text, so "zigbee" is found and "ZigBee" is not. Iteration is alphabetical, starting with
// "diag", whatever order the list is written in, and a repeated entry would be dropped silently.
const std::set<std::string> PLATFORM_MODULES = {
    MODULE_ZIGBEE,
    MODULE_FW_UP,
    MODULE_LOCAL_MODBUS,
    MODULE_EDGE_APPLICATION,
    MODULE_HEALTH,
    MODULE_MODBUS,
    MODULE_EVENT,
    MODULE_SECURITY,
    MODULE_HISTORIZATION,
    MODULE_OSK_SYSTEM,
    MODULE_LOCAL_DEVICE,
    MODULE_DIAG,
    MODULE_TOPO,
    MODULE_IO_BLOCK,
};

const std::string AVAILABILITY_KEY = "availability";
const std::string AVAILABLE = "Available";
const std::string NOT_AVAILABLE = "NotAvailable";
// "begin" and "start" are separate keys, so a document written with one is not found through the
// other.
const std::string BEGIN_KEY = "begin";
const std::string START_KEY = "start";
const std::string END_KEY = "end";
// Also the opening of "update_ack" and "updated", so a prefix test would not single it out.
const std::string UPDATE_KEY = "update";
const std::string UPDATE_ACK_KEY = "update_ack";
const std::string MEASUREMENTS_KEY = "measurements";
const std::string ALARMS_KEY = "alarms";
const std::string MODEL_NAME_KEY = "model_name";
const std::string MODEL_VERSION_KEY = "model_version";
const std::string MODEL_ADDED = "added";
const std::string MODEL_REMOVED = "removed";
const std::string MODEL_KEY = "model";
const std::string DEVICES_KEY = "devices";
const std::string LEVEL_LOW = "Low";
const std::string LEVEL_MEDIUM = "Medium";
const std::string LEVEL_HIGH = "High";
// The upper-case forms are the lookup keys of LEVEL_NAMES and the mixed-case ones above are its
// results.
const std::string LEVEL_KEY_LOW = "LOW";
const std::string LEVEL_KEY_MEDIUM = "MEDIUM";
const std::string LEVEL_KEY_HIGH = "HIGH";
const std::string SWITCH_ON = "On";
const std::string SWITCH_OFF = "Off";

// Turns an upper-case level into its mixed-case name: "HIGH" gives "High". Being const, the map
// offers no operator[]; find reports an unknown level through end(), while at throws, as it would
// for "Low", which is a result and not a key. Iteration follows the text order HIGH, LOW, MEDIUM,
// not the order of the levels.
const std::map<std::string, std::string> LEVEL_NAMES = {
    {LEVEL_KEY_LOW, LEVEL_LOW},
    {LEVEL_KEY_MEDIUM, LEVEL_MEDIUM},
    {LEVEL_KEY_HIGH, LEVEL_HIGH},
};

const std::string VERDAN_ZONE_ID_KEY = "verdan_zone_id";
const std::string ZONES_INFO_KEY = "zones_info";
// Differs from the next key by one final letter, so a slip between them compiles and shows up as a
// member that is not found.
const std::string ZONE_ID_KEY = "zone_id";
const std::string ZONE_IDS_KEY = "zone_ids";
const std::string ZONE_NAME_KEY = "zone_name";
const std::string NO_ZONE_KEY = "NoZone";
// Written out whole, though it begins with the texts of MODULE_TOPO and COLON_SEPARATOR; a change
// to either must be repeated here.
const std::string TOPO_ZONE_LIST_KEY = "topo:ZoneList";
const std::string UPDATED_ZONE_NAME_KEY = "updated_zone_name";

}  // namespace
}  // namespace nuvl::Vocabulary
