/*
 * Finds a measurement's kind, and whether it is continuous, from the short id inside its
 * measurement id. FindByMeasurementId splits the id, then looks the short id up in a table; Entity
 * carries such a result together with the id and a queryable flag.
 */
#include "measurement/characteristics.h"

#include "core/root_logger.h"
#include "measurement/tables.h"
#include "verdan/verdan_id.h"

namespace nuvl::VerdanExtensionHistorization::Measurement {

namespace {
const std::string CLASS_NAME = "Measurement::Characteristics";
}

Characteristics::Characteristics(const int& kind, bool continuous) : kind(kind), continuous(continuous) {}

Characteristics::~Characteristics() = default;

nuv::kelm::StatusCode Characteristics::FindByMeasurementId(std::string measurementId,
                                                           Characteristics& characteristics) {
    Verdan::VerdanId::Fields fields;
    // On failure characteristics is left untouched, and the validator's own code is replaced by
    // INVALID_VALUE.
    if (Verdan::VerdanId::ValidateDeviceIdAndExtractFields(measurementId, fields) != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] Unable to retrieve short id from mesurement id [%s]",
                 nuvl::Log::Bounded(measurementId).c_str());
        return nuv::kelm::Code::INVALID_VALUE;
    }
    // Whole, case-sensitive match only: "55B" and "MaxHz" are not keys.
    const auto row = CHARACTERISTICS_BY_SHORT_ID.find(fields.shortId);
    if (row != CHARACTERISTICS_BY_SHORT_ID.end()) {
        characteristics.kind = row->second.kind;
        characteristics.continuous = row->second.continuous;
    } else {
        // Unlisted short ids are accepted: "a.b.c.55B" gives the short id "55B", finds no row and
        // gets kind 1 and continuous true.
        characteristics.kind = 1;
        characteristics.continuous = true;
    }
    return nuv::kelm::Code::OK;
}

// The other members keep their defaults: kind 0, continuous true, queryable false.
Entity::Entity(const std::string& measurementId) : measurementId(measurementId) {}

Entity::Entity(const std::string& measurementId, const Characteristics& characteristics, bool queryable)
    : measurementId(measurementId), characteristics(characteristics), queryable(queryable) {}

Entity::~Entity() = default;

}  // namespace nuvl::VerdanExtensionHistorization::Measurement
