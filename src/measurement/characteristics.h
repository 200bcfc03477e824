#pragma once
// What the catalogue knows of a measurement, and the record of one requested measurement.
#include <cstdint>
#include <string>

#include "core/status.h"

namespace nuvl::VerdanExtensionHistorization::Measurement {

class Characteristics {
public:
    Characteristics() = default;
    Characteristics(const int& kind, bool continuous);
    Characteristics(const Characteristics&) = default;
    Characteristics& operator=(const Characteristics&) = default;
    virtual ~Characteristics();

    // Fills characteristics from the catalogue row of the id's short id; a short id that the
    // catalogue does not hold counts as numerical and continuous. 28 when the id cannot be split.
    static nuv::kelm::StatusCode FindByMeasurementId(std::string measurementId, Characteristics& characteristics);

    std::int32_t kind = 0;
    bool continuous = true;
};

class Entity {
public:
    Entity() = default;
    explicit Entity(const std::string& measurementId);
    Entity(const std::string& measurementId, const Characteristics& characteristics, bool queryable);
    Entity(const Entity&) = default;
    Entity& operator=(const Entity&) = default;
    virtual ~Entity();

    std::string measurementId;
    Characteristics characteristics;
    bool queryable = false;
};

}  // namespace nuvl::VerdanExtensionHistorization::Measurement
