/*
 * Turns a content type into text through a switch without a default.
 */
#include "core/content_type.h"

namespace nuvl::ContentType {

std::string ConvertContentTypeToString(ContentType contentType)
{
    switch (contentType) {
    case NONE: return "none";
    case JSON: return "application/json";
    case TEXT: return "text/plain";
    case BINARY: return "application/octet-stream";
    }
    // Reached only by values outside the enumerators, such as a cast 7.
    return "unknown";
}

}  // namespace nuvl::ContentType
