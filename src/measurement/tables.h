#pragma once
// The built-in tables, each defined in a source file of its own and never changed at run time.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "measurement/characteristics.h"

namespace nuvl::VerdanExtensionHistorization::Measurement {

extern const std::unordered_map<std::string, Characteristics> CHARACTERISTICS_BY_SHORT_ID;
extern const std::unordered_map<std::string, std::uint8_t> BYTE_BY_SHORT_ID;

}  // namespace nuvl::VerdanExtensionHistorization::Measurement
