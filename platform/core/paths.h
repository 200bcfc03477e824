#pragma once
// Absolute paths of the platform. Constants keep their device values; NUVL_ROOT, when set, is
// put in front of them where a file is opened, so the service runs without root on a folder.
#include <string>

namespace nuvl::Unit::Path {

// Inline, so that it is built before the start-up constants of every file that includes this
// header and builds its own paths from it.
inline const std::string NUVL_SPOOL_DIAGNOSTIC = "/var/spool/nuvl/diagnostic";

// The path to open for an absolute platform path: $NUVL_ROOT followed by the path.
std::string Resolve(const std::string& absolutePath);

}  // namespace nuvl::Unit::Path
