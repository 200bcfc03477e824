/*
 * Holds the definitions of the strings shared by the history services, and the map from interval
 * names to QueryInterval values. Within this file the constants are initialized from top to
 * bottom, which the map relies on. The order between files is not fixed, so start-up code
 * elsewhere can count only on NAN_STRING.
 */
#include "services/query/names.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

const std::string MODULE_NAME = "historization";
const std::string EXTENSION_NAME = "HistorizationExtension";
const std::string CONTINUOUS_DATA_QUERY_SERVICE = "$iot.historization.ContinuousDataQueryService";
const std::string INTEGRATED_DATA_QUERY_SERVICE = "$iot.historization.IntegratedDataQueryService";
const std::string LIST_HISTORIZED_NUMERICAL_MEASUREMENTS_SERVICE =
    "$iot.historization.ListHistorizedNumericalMeasurementsService";
const std::string LIST_HISTORIZED_DEVICES_SERVICE = "$iot.historization.ListHistorizedDevicesService";
const std::string MEASUREMENT_ID_KEY = "measurement_id";
const std::string MEASUREMENT_IDS_KEY = "measurement_ids";
const std::string START_DATE_KEY = "start_date";
const std::string END_DATE_KEY = "end_date";
const std::string INTERVAL_KEY = "interval";
const std::string TIME_ZONE_KEY = "time_zone";
const std::string FIELD_SEPARATOR_KEY = "field_separator";
const std::string DATE_FORMAT_KEY = "date_format";
const std::string DEVICE_IDS_KEY = "device_ids";
// Short enough for the string's inline buffer, so it exists before any dynamic initializer runs.
// clang 14 cannot evaluate that buffer's constructor: there it is initialized ahead of all others.
#if defined(__clang__)
const std::string NAN_STRING __attribute__((init_priority(101))) = "NaN";
#else
// With constinit the build fails if the initializer stops being constant, for instance after a
// change to a text too long for the inline buffer.
constinit const std::string NAN_STRING = "NaN";
#endif
const std::string DEVICE_HISTORIZED_MEASUREMENTS_KEY = "device_historized_measurements";
const std::string DEVICE_ID_KEY = "device_id";
const std::string MEASUREMENT_NAMES_KEY = "measurement_names";

const std::string DATAPOINTS_KEY = "datapoints";
const std::string DATAPOINTS_PER_MEASUREMENT_KEY = "datapoints_per_measurement";
const std::string TIMESTAMP_KEY = "timestamp";
// Same text as MEASUREMENT_ID_KEY but a separate constant: changing one does not change the other.
const std::string RESULT_MEASUREMENT_ID_KEY = "measurement_id";
const std::string INTERVAL_NAME_HOUR = "Hour";
const std::string INTERVAL_NAME_DAY = "Day";
const std::string INTERVAL_NAME_MONTH = "Month";
const std::string INTERVAL_NAME_FULL_PERIOD = "FullPeriod";
// Copies the four names above, so it has to stay below them; placed earlier, it would read strings
// that are not yet constructed.
const std::map<std::string, nuvl::TimeSeriesDatabase::QueryInterval> INTERVAL_BY_NAME = {
    {INTERVAL_NAME_HOUR, nuvl::TimeSeriesDatabase::HOUR},
    {INTERVAL_NAME_DAY, nuvl::TimeSeriesDatabase::DAY},
    {INTERVAL_NAME_MONTH, nuvl::TimeSeriesDatabase::MONTH},
    {INTERVAL_NAME_FULL_PERIOD, nuvl::TimeSeriesDatabase::FULL_PERIOD},
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
