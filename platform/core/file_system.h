#pragma once
#include <string>

#include "core/status.h"

namespace nuvl::Utilities {

class FileSystem {
public:
    FileSystem() = default;
    virtual ~FileSystem() = default;

    // Replaces the file's content, creating missing directories; the path is resolved under
    // NUVL_ROOT. Answers Code::WRITE_FAILED when the content could not be written whole.
    static nuv::kelm::StatusCode WriteContent(const std::string& path, const std::string& content);
};

}  // namespace nuvl::Utilities
