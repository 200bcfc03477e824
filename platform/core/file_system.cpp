#include "core/file_system.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/paths.h"

namespace nuvl::Utilities {

nuv::kelm::StatusCode FileSystem::WriteContent(const std::string& path, const std::string& content)
{
    namespace fs = std::filesystem;
    const fs::path target(nuvl::Unit::Path::Resolve(path));
    std::error_code error;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), error);
        if (error) {
            return nuv::kelm::Code::WRITE_FAILED;
        }
    }
    // Written aside and renamed, so a reader never sees a half-written file.
    fs::path temporary = target;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            return nuv::kelm::Code::WRITE_FAILED;
        }
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            out.close();
            fs::remove(temporary, error);
            return nuv::kelm::Code::WRITE_FAILED;
        }
    }
    fs::rename(temporary, target, error);
    if (error) {
        fs::remove(temporary, error);
        return nuv::kelm::Code::WRITE_FAILED;
    }
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::Utilities
