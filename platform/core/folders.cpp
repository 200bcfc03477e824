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
#include <utility>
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

// One name to walk. An own name is one of the service's folders under the root, or the last name
// of where a symlink in its place leads: it is made when missing, and trusted strictly.
struct Step {
    std::string name;
    bool own;
};

std::deque<Step> Steps(const std::string& path, bool own)
{
    std::deque<Step> found;
    std::istringstream parts(path);
    std::string name;
    while (std::getline(parts, name, '/')) {
        if (!name.empty() && name != ".") {
            found.push_back({name, own});
        }
    }
    return found;
}

// The steps to path; a relative path hangs from the working folder, whose folders count as well.
bool StepsFromTop(const std::string& path, std::deque<Step>& steps, std::string& why)
{
    steps = Steps(path, false);
    if (!path.empty() && path.front() != '/') {
        std::vector<char> working(PATH_MAX);
        if (::getcwd(working.data(), working.size()) == nullptr) {
            why = std::string("cannot read the working folder: ") + std::strerror(errno);
            return false;
        }
        const std::deque<Step> above = Steps(working.data(), false);
        steps.insert(steps.begin(), above.begin(), above.end());
    }
    return true;
}

int OpenTop(std::string& why)
{
    const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        why = std::string("cannot open /: ") + std::strerror(errno);
    }
    return top;
}

// Opens step in folder as an O_PATH descriptor, symlinks included; an own name that is missing is
// made there, which made tells.
int OpenStep(int folder, const Step& step, const std::string& shown, bool& made, std::string& why)
{
    made = false;
    int opened = ::openat(folder, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT && step.own) {
        made = ::mkdirat(folder, step.name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) {
            why = "cannot create " + shown + ": " + std::strerror(errno);
            return -1;
        }
        opened = ::openat(folder, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (opened < 0) {
        why = "cannot open " + shown + ": " + std::strerror(errno);
    }
    return opened;
}

// The walk from / through steps, one folder at a time through its descriptor, so that what is
// checked is what is opened next. Every folder reached is checked; one passed through on the way
// may be a sticky folder of root's, an own one may not.
int Walk(std::deque<Step> steps, mode_t mode, std::string& why)
{
    why.clear();
    int folder = OpenTop(why);
    struct stat info {};
    if (folder >= 0) {
        why = ::fstat(folder, &info) == 0 ? Distrust("/", info, true)
                                          : std::string("cannot read /: ") + std::strerror(errno);
    }
    std::string at;  // the folder open, as reached ("" for /)
    int links = 0;
    while (why.empty() && !steps.empty()) {
        const Step step = steps.front();
        steps.pop_front();
        const std::string next = step.name == ".."  ? at.substr(0, at.rfind('/'))
                                 : step.name == "." ? at
                                                    : at + "/" + step.name;
        const std::string shown = next.empty() ? "/" : next;
        bool made = false;
        const int opened = OpenStep(folder, step, shown, made, why);
        if (opened < 0) {
            break;
        }
        if (::fstat(opened, &info) != 0) {
            why = "cannot read " + shown + ": " + std::strerror(errno);
            ::close(opened);
            break;
        }
        if (S_ISLNK(info.st_mode)) {
            // Its folder was trusted, so only the link's owner can change where it leads.
            std::vector<char> target(PATH_MAX + 1);
            const ssize_t length = ::readlinkat(opened, "", target.data(), target.size());
            ::close(opened);
            if (!OursOrRoots(info)) {
                why = Describe(shown, info) + " is a symlink of another user";
                break;
            }
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size() || ++links > MAX_LINKS) {
                why = "cannot follow the symlink " + shown;
                break;
            }
            const std::string text(target.data(), static_cast<std::size_t>(length));
            if (text.front() == '/') {
                // Back to /, which was checked already.
                const int top = OpenTop(why);
                if (top < 0) {
                    break;
                }
                ::close(folder);
                folder = top;
                at.clear();
            }
            // Where the link leads stands in for the name: the folders on the way there are the
            // link owner's to lay out, the last one is checked, and made when missing, as the
            // name's own folder would be.
            std::deque<Step> led = Steps(text, false);
            if (led.empty()) {
                led.push_back({".", false});
            }
            led.back().own = step.own;
            steps.insert(steps.begin(), led.begin(), led.end());
            continue;
        }
        ::close(folder);
        folder = opened;
        at = next;
        if (!S_ISDIR(info.st_mode)) {
            why = "cannot open " + shown + ": " + std::strerror(ENOTDIR);
        } else if (made && !SetMode(folder, mode)) {
            why = "cannot set the mode of " + shown + ": " + std::strerror(errno);
        } else if (made && ::fstat(folder, &info) != 0) {
            why = "cannot read " + shown + ": " + std::strerror(errno);
        } else {
            why = Distrust(shown, info, !step.own);
        }
    }
    if (!why.empty()) {
        if (folder >= 0) {
            ::close(folder);
        }
        return -1;
    }
    return folder;
}

}  // namespace

int OpenTrusted(const std::string& path, std::string& why)
{
    std::deque<Step> steps;
    return StepsFromTop(path, steps, why) ? Walk(std::move(steps), 0, why) : -1;
}

int Open(const std::string& base, const std::string& relative, mode_t mode, std::string& why)
{
    std::deque<Step> steps;
    if (!StepsFromTop(base, steps, why)) {
        return -1;
    }
    const std::deque<Step> own = Steps(relative, true);
    steps.insert(steps.end(), own.begin(), own.end());
    return Walk(std::move(steps), mode, why);
}

}  // namespace nuvl::Utilities::Folders
