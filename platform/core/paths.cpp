/*
 * Prefixes platform paths with a root folder, reading the environment anew on each call.
 */
#include "core/paths.h"

#include <cstdlib>

namespace nuvl::Unit::Path {

std::string Resolve(const std::string& absolutePath)
{
    const char* root = std::getenv("NUVL_ROOT");
    if (root == nullptr || root[0] == '\0') {
        return absolutePath;
    }
    std::string prefix(root);
    // "/srv//" becomes "/srv"; a lone "/" stays.
    while (prefix.size() > 1 && prefix.back() == '/') {
        prefix.pop_back();
    }
    return prefix + absolutePath;
}

}  // namespace nuvl::Unit::Path
