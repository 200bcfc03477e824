/*
 * Numbers the content types as 32-bit integers and declares their conversion to text.
 */
#pragma once
#include <cstdint>
#include <string>

namespace nuvl::ContentType {

enum ContentType : std::int32_t {
    NONE = 0,
    JSON = 1,
    TEXT = 2,
    BINARY = 3,
};

std::string ConvertContentTypeToString(ContentType contentType);

}  // namespace nuvl::ContentType
