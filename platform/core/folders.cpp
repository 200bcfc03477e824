#include "core/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace nuvl::Utilities::Folders {

bool SetMode(int fd, mode_t mode)
{
    // The descriptor's own link: a path chmod would follow whatever was swapped in at the name,
    // and fchmod refuses descriptors opened for their path only.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    struct stat info {};
    return ::chmod(self.c_str(), mode) == 0 && ::fstat(fd, &info) == 0 && (info.st_mode & 07777) == mode;
}

namespace {

std::string Describe(const std::string& path, const struct stat& info)
{
    std::ostringstream text;
    text << path << " (owner " << info.st_uid << ", mode " << std::oct << (info.st_mode & 07777) << ")";
    return text.str();
}

}  // namespace

int Open(const std::string& base, const std::string& relative, mode_t mode, bool trusted, std::string& why)
{
    int folder = ::open(base.empty() ? "/" : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        why = "cannot open " + base + ": " + std::strerror(errno);
        return -1;
    }
    std::string path = base;
    std::istringstream parts(relative);
    std::string name;
    while (std::getline(parts, name, '/')) {
        if (name.empty() || name == ".") {
            continue;
        }
        path += "/" + name;
        const bool made = ::mkdirat(folder, name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) {
            why = "cannot create " + path + ": " + std::strerror(errno);
            ::close(folder);
            return -1;
        }
        const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (trusted ? O_NOFOLLOW : 0);
        const int next = ::openat(folder, name.c_str(), flags);
        const int error = errno;
        ::close(folder);
        folder = next;
        if (folder < 0) {
            struct stat info {};
            if (::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
                why = path + " is a symlink";
            } else {
                why = "cannot open " + path + ": " + std::strerror(error);
            }
            return -1;
        }
        if (made && !SetMode(folder, mode)) {
            why = "cannot set the mode of " + path + ": " + std::strerror(errno);
            ::close(folder);
            return -1;
        }
        struct stat info {};
        if (::fstat(folder, &info) != 0) {
            why = "cannot read " + path + ": " + std::strerror(errno);
            ::close(folder);
            return -1;
        }
        if (trusted && (info.st_uid != ::geteuid() && info.st_uid != 0)) {
            why = Describe(path, info) + " belongs to another user";
            ::close(folder);
            return -1;
        }
        if (trusted && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            why = Describe(path, info) + " may be written by others";
            ::close(folder);
            return -1;
        }
    }
    return folder;
}

}  // namespace nuvl::Utilities::Folders
