/*
 * Defines the MQTT client name, which Application passes to healthStateClient.
 */
#include "app/identity.h"

namespace nuvl::VerdanExtensionHistorization {

const std::string MQTT_CLIENT_NAME = "VerdanExtensionHistorization";

}  // namespace nuvl::VerdanExtensionHistorization
