#pragma once
#include <string>

#include "core/status.h"

namespace nuvl::Utilities {

class FileSystem {
public:
    FileSystem() = default;
    virtual ~FileSystem() = default;

    // Replaces the file's content, creating missing folders (0755, the file 0644); the path is
    // resolved under NUVL_ROOT, and every folder on it must be trusted as Folders::Open trusts
    // them. Answers Code::WRITE_FAILED, with a level-3 line saying why, when the content could not
    // be written whole.
    static nuv::kelm::StatusCode WriteContent(const std::string& path, const std::string& content);
};

}  // namespace nuvl::Utilities
