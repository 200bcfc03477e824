#include <string>
#include <type_traits>

#include "core/status.h"

namespace {

using nuv::kelm::VerdanKELMStatus;

// A status points at a string that outlives it; one made from a temporary would dangle.
static_assert(std::is_convertible_v<const std::string&, VerdanKELMStatus>);
static_assert(!std::is_constructible_v<VerdanKELMStatus, std::string>);
static_assert(!std::is_constructible_v<VerdanKELMStatus, const std::string>);
static_assert(!std::is_assignable_v<VerdanKELMStatus&, std::string>);

}  // namespace
