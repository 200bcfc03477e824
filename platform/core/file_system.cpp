#include "core/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/folders.h"
#include "core/paths.h"
#include "core/root_logger.h"

namespace nuvl::Utilities {
namespace {

const std::string CLASS_NAME = "Utilities::FileSystem";

// Folders and file that others may read, whatever the umask.
constexpr mode_t FOLDER_MODE = 0755;
constexpr mode_t FILE_MODE = 0644;

bool WriteAll(int fd, const std::string& content)
{
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

nuv::kelm::StatusCode Failed(const std::string& path, const std::string& why)
{
    NUVL_LOG(3, "[%lu][%s] %s: Cannot write %s: %s", "WriteContent", path.c_str(), why.c_str());
    return nuv::kelm::Code::WRITE_FAILED;
}

}  // namespace

nuv::kelm::StatusCode FileSystem::WriteContent(const std::string& path, const std::string& content)
{
    namespace fs = std::filesystem;
    const std::string root = nuvl::Unit::Path::Resolve("");
    const fs::path inside(path);
    const std::string target = root + path;
    const std::string name = inside.filename().string();
    if (name.empty()) {
        return Failed(target, "no file name");
    }
    // The folders are opened as the socket's are: none of them may be another user's, so that
    // nobody can lead the write elsewhere.
    std::string why;
    const int folder = Folders::Open(root, inside.parent_path().string(), FOLDER_MODE, why);
    if (folder < 0) {
        return Failed(target, why);
    }
    // Written to a file of its own beside the target and renamed over it, so that a reader never
    // sees a half-written file and two writers never share the temporary. The folder is reached
    // through its descriptor, never again through its path.
    std::string temporary = "/proc/self/fd/" + std::to_string(folder) + "/" + name + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        why = std::string("cannot make a temporary file: ") + std::strerror(errno);
        ::close(folder);
        return Failed(target, why);
    }
    const std::string temporaryName = fs::path(temporary).filename().string();
    bool written = ::fchmod(fd, FILE_MODE) == 0 && WriteAll(fd, content);
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::renameat(folder, temporaryName.c_str(), folder, name.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlinkat(folder, temporaryName.c_str(), 0);
        ::close(folder);
        return Failed(target, std::strerror(error));
    }
    ::close(folder);
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::Utilities
