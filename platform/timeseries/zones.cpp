#include "timeseries/zones.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/block_pool.h"

namespace nuvl::TimeSeriesDatabase::Zones {

namespace {

bool IsPlainZoneName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string::npos) {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '_' || c == '-' || c == '+';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> SplitPath(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// True when the zoneinfo directory where cctz looks ($TZDIR or the system's) holds a zone file of
// that name. cctz remembers every name it is asked for, also those it cannot load, so a name must
// be known to be there first. Links are followed only while they stay inside the directory.
bool HeldByTzdata(const std::string& name)
{
    const char* variable = std::getenv("TZDIR");
    std::string path = variable != nullptr && *variable != '\0' ? variable : "/usr/share/zoneinfo";
    std::vector<std::string> pending = SplitPath(name);
    if (std::find(pending.begin(), pending.end(), std::string()) != pending.end()) {
        return false;  // "a//b" or "a/": another spelling of a name, or none
    }
    std::reverse(pending.begin(), pending.end());
    std::vector<std::size_t> walked;  // where each step taken starts in path
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (walked.empty()) {
                return false;
            }
            path.resize(walked.back());
            walked.pop_back();
            continue;
        }
        walked.push_back(path.size());
        path += '/' + part;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            return false;
        }
        if (S_ISLNK(info.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
            if (++links > 8 || length <= 0 || static_cast<std::size_t>(length) >= sizeof target || target[0] == '/') {
                return false;
            }
            path.resize(walked.back());
            walked.pop_back();
            const auto parts = SplitPath(std::string(target, static_cast<std::size_t>(length)));
            pending.insert(pending.end(), parts.rbegin(), parts.rend());
        }
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    char magic[4] = {};
    const bool held = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      ::read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
                      std::memcmp(magic, "TZif", sizeof magic) == 0;
    ::close(fd);
    return held;
}

}  // namespace

bool Load(const std::string& name, cctz::time_zone& zone)
{
    static std::mutex mutex;
    static std::map<std::string, cctz::time_zone> cache;
    if (!IsPlainZoneName(name)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = cache.find(name); it != cache.end()) {
        zone = it->second;
        return true;
    }
    // cctz makes UTC itself; any other name must be a zone file of tzdata.
    if (name != "UTC" && !HeldByTzdata(name)) {
        return false;
    }
    // Kept for the process's life: made outside the pool of the answer that first asks for it.
    const nuvl::Memory::HeapScope kept;
    cctz::time_zone loaded;
    if (!cctz::load_time_zone(name, &loaded)) {
        return false;
    }
    cache.emplace(name, loaded);
    zone = loaded;
    return true;
}

std::int64_t OffsetHoldsUntil(const cctz::time_zone& zone, std::int64_t t)
{
    constexpr std::int64_t YEAR_2400 = 13569465600;  // 2400-01-01T00:00:00Z
    const cctz::time_point<cctz::seconds> at{cctz::seconds{t}};
    cctz::time_zone::civil_transition change;
    if (zone.next_transition(at, &change)) {
        return zone.lookup(change.to).trans.time_since_epoch().count();
    }
    return t < YEAR_2400 ? std::numeric_limits<std::int64_t>::max() : t + 1;
}

}  // namespace nuvl::TimeSeriesDatabase::Zones
