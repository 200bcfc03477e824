#include "core/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/folders.h"
#include "core/paths.h"

namespace nuvl::Utilities {
namespace {

constexpr mode_t FOLDER_MODE = 0755;

bool WriteAll(int fd, const std::string& content)
{
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

nuv::kelm::StatusCode FileSystem::WriteContent(const std::string& path, const std::string& content)
{
    namespace fs = std::filesystem;
    const fs::path target(nuvl::Unit::Path::Resolve(path));
    if (target.has_parent_path()) {
        // Folders that others may read, as the file is, whatever the umask.
        std::string why;
        const int folder = Folders::Open("", target.parent_path().string(), FOLDER_MODE, false, why);
        if (folder < 0) {
            return nuv::kelm::Code::WRITE_FAILED;
        }
        ::close(folder);
    }
    // Written to a file of its own beside the target and renamed over it, so that a reader never
    // sees a half-written file and two writers never share the temporary.
    std::string temporary = target.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return nuv::kelm::Code::WRITE_FAILED;
    }
    const bool written = ::fchmod(fd, 0644) == 0 && WriteAll(fd, content);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return nuv::kelm::Code::WRITE_FAILED;
    }
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::Utilities
