/*
 * Declares the strings that name the application, its database path and its MQTT client, each
 * defined once elsewhere.
 */
#pragma once
#include <string>

namespace nuvl::VerdanExtensionHistorization {

extern const std::string APPLICATION_NAME;           // "com.ostrel.extension.historization"
extern const std::string TIME_SERIES_DATABASE_PATH;  // "/var/time-series"
extern const std::string MQTT_CLIENT_NAME;           // "VerdanExtensionHistorization"

}  // namespace nuvl::VerdanExtensionHistorization
