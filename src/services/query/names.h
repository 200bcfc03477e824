#pragma once
// The names that the history services exchange with the platform: module and extension names,
// service class names, request and answer keys, and the request names of query intervals.
#include <map>
#include <string>

#include "timeseries/date.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

// Service names and request keys.
extern const std::string MODULE_NAME;
extern const std::string EXTENSION_NAME;
extern const std::string CONTINUOUS_DATA_QUERY_SERVICE;
extern const std::string INTEGRATED_DATA_QUERY_SERVICE;
extern const std::string LIST_HISTORIZED_NUMERICAL_MEASUREMENTS_SERVICE;
extern const std::string LIST_HISTORIZED_DEVICES_SERVICE;
extern const std::string MEASUREMENT_ID_KEY;
extern const std::string MEASUREMENT_IDS_KEY;
extern const std::string START_DATE_KEY;
extern const std::string END_DATE_KEY;
extern const std::string INTERVAL_KEY;
extern const std::string TIME_ZONE_KEY;
extern const std::string FIELD_SEPARATOR_KEY;
extern const std::string DATE_FORMAT_KEY;
extern const std::string DEVICE_IDS_KEY;
// Read while other files build their start-up constants, so it is constant-initialized.
extern const std::string NAN_STRING;
extern const std::string DEVICE_HISTORIZED_MEASUREMENTS_KEY;
extern const std::string DEVICE_ID_KEY;
extern const std::string MEASUREMENT_NAMES_KEY;

// Answer keys and interval names.
extern const std::string DATAPOINTS_KEY;
extern const std::string DATAPOINTS_PER_MEASUREMENT_KEY;
extern const std::string TIMESTAMP_KEY;
extern const std::string RESULT_MEASUREMENT_ID_KEY;
extern const std::string INTERVAL_NAME_HOUR;
extern const std::string INTERVAL_NAME_DAY;
extern const std::string INTERVAL_NAME_MONTH;
extern const std::string INTERVAL_NAME_FULL_PERIOD;
extern const std::map<std::string, nuvl::TimeSeriesDatabase::QueryInterval> INTERVAL_BY_NAME;

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
