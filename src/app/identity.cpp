/*
 * Defines two of the identity strings; the extern declarations in identity.h give these constants
 * external linkage.
 */
#include "app/identity.h"

namespace nuvl::VerdanExtensionHistorization {

const std::string APPLICATION_NAME = "com.ostrel.extension.historization";
const std::string TIME_SERIES_DATABASE_PATH = "/var/time-series";

}  // namespace nuvl::VerdanExtensionHistorization
