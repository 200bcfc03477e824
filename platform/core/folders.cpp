#include "core/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <sstream>
#include <vector>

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

// As many symlinks as the kernel follows in one path.
constexpr int MAX_LINKS = 40;

std::string Describe(const std::string& path, const struct stat& info)
{
    std::ostringstream text;
    text << path << " (owner " << info.st_uid << ", mode " << std::oct << (info.st_mode & 07777) << ")";
    return text.str();
}

bool OursOrRoots(const struct stat& info)
{
    return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// Empty when the folder can be trusted, else why not. In a sticky folder of root's others may
// add entries, but none can take or replace ours.
std::string Distrust(const std::string& path, const struct stat& info, bool stickyOfRootToo)
{
    if (!OursOrRoots(info)) {
        return Describe(path, info) + " belongs to another user";
    }
    const bool sticky = stickyOfRootToo && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
        return Describe(path, info) + " may be written by others";
    }
    return {};
}

// The names of path, put before those left to walk.
void PutInFront(const std::string& path, std::deque<std::string>& names)
{
    std::vector<std::string> found;
    std::istringstream parts(path);
    std::string name;
    while (std::getline(parts, name, '/')) {
        if (!name.empty() && name != ".") {
            found.push_back(name);
        }
    }
    names.insert(names.begin(), found.begin(), found.end());
}

}  // namespace

int OpenTrusted(const std::string& path, std::string& why)
{
    std::deque<std::string> names;
    PutInFront(path, names);
    if (!path.empty() && path.front() != '/') {
        // A relative path hangs from the working folder, whose folders count as well.
        std::vector<char> working(PATH_MAX);
        if (::getcwd(working.data(), working.size()) == nullptr) {
            why = std::string("cannot read the working folder: ") + std::strerror(errno);
            return -1;
        }
        PutInFront(working.data(), names);
    }
    int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    if (folder < 0 || ::fstat(folder, &info) != 0) {
        why = std::string("cannot open /: ") + std::strerror(errno);
    } else {
        why = Distrust("/", info, true);
    }
    std::string at;  // the folder open, as reached ("" for /)
    int links = 0;
    while (why.empty() && !names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        const std::string next = name == ".." ? at.substr(0, at.rfind('/')) : at + "/" + name;
        const std::string shown = next.empty() ? "/" : next;
        const int opened = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (opened < 0 || ::fstat(opened, &info) != 0) {
            why = "cannot open " + shown + ": " + std::strerror(errno);
            if (opened >= 0) {
                ::close(opened);
            }
            break;
        }
        if (S_ISLNK(info.st_mode)) {
            // Its folder was trusted, so only the link's owner can change where it leads.
            std::vector<char> target(PATH_MAX + 1);
            const ssize_t length = ::readlinkat(opened, "", target.data(), target.size());
            ::close(opened);
            if (!OursOrRoots(info)) {
                why = Describe(shown, info) + " is a symlink of another user";
            } else if (length <= 0 || static_cast<std::size_t>(length) >= target.size() || ++links > MAX_LINKS) {
                why = "cannot follow the symlink " + shown;
            } else if (target[0] == '/') {
                // Back to /, which was checked already.
                const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (top < 0) {
                    why = std::string("cannot open /: ") + std::strerror(errno);
                    break;
                }
                ::close(folder);
                folder = top;
                at.clear();
            }
            PutInFront(std::string(target.data(), static_cast<std::size_t>(std::max<ssize_t>(length, 0))), names);
            continue;
        }
        ::close(folder);
        folder = opened;
        at = next;
        why = S_ISDIR(info.st_mode) ? Distrust(shown, info, true) : shown + " is not a folder";
    }
    if (!why.empty()) {
        if (folder >= 0) {
            ::close(folder);
        }
        return -1;
    }
    return folder;
}

int Open(const std::string& base, const std::string& relative, mode_t mode, std::string& why)
{
    int folder = OpenTrusted(base, why);
    if (folder < 0) {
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
        const int next = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
        why = Distrust(path, info, false);
        if (!why.empty()) {
            ::close(folder);
            return -1;
        }
    }
    return folder;
}

}  // namespace nuvl::Utilities::Folders
