#include "timeseries/date.h"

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
#include <vector>

#include "timeseries/zones.h"

namespace nuvl::TimeSeriesDatabase {

namespace {

// Years 0000 to 9999: what the text form can write, and far from 64-bit overflow in any
// window arithmetic.
constexpr long long MIN_SECONDS = -62167219200LL;  // 0000-01-01T00:00:00Z
constexpr long long MAX_SECONDS = 253402300799LL;  // 9999-12-31T23:59:59Z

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

bool ReadDigits(const std::string& text, std::size_t pos, std::size_t count, int& value)
{
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool Expect(const std::string& text, std::size_t pos, char c)
{
    return pos < text.size() && text[pos] == c;
}

}  // namespace

namespace Zones {

namespace {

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

}  // namespace Zones

const char* QueryIntervalToString(QueryInterval interval)
{
    switch (interval) {
    case ONE_MINUTE: return "OneMinute";
    case TWO_MINUTES: return "TwoMinutes";
    case THREE_MINUTES: return "ThreeMinutes";
    case FIVE_MINUTES: return "FiveMinutes";
    case SIX_MINUTES: return "SixMinutes";
    case TEN_MINUTES: return "TenMinutes";
    case TWELVE_MINUTES: return "TwelveMinutes";
    case FIFTEEN_MINUTES: return "FifteenMinutes";
    case TWENTY_MINUTES: return "TwentyMinutes";
    case THIRTY_MINUTES: return "ThirtyMinutes";
    case HOUR: return "Hour";
    case DAY: return "Day";
    case MONTH: return "Month";
    case FULL_PERIOD: return "FullPeriod";
    }
    return "Unknown";
}

namespace Date {

const std::string Date::DATE_TIME_PATTERN_WITH_UTC_OFFSET = "%Y-%m-%dT%H:%M:%S%Ez";

nuv::kelm::StatusCode Date::Initialize(const std::string& text, const std::string& timeZoneName)
{
    // YYYY-MM-DDTHH:MM:SS, then nothing, "Z", or +HH:MM / -HH:MM.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!ReadDigits(text, 0, 4, year) || !Expect(text, 4, '-') || !ReadDigits(text, 5, 2, month) ||
        !Expect(text, 7, '-') || !ReadDigits(text, 8, 2, day) || !Expect(text, 10, 'T') ||
        !ReadDigits(text, 11, 2, hour) || !Expect(text, 13, ':') || !ReadDigits(text, 14, 2, minute) ||
        !Expect(text, 16, ':') || !ReadDigits(text, 17, 2, second)) {
        return nuv::kelm::Code::INVALID_DATE;
    }
    bool hasOffset = false;
    int offsetSeconds = 0;
    if (text.size() == 20 && text[19] == 'Z') {
        hasOffset = true;
    } else if (text.size() == 25 && (text[19] == '+' || text[19] == '-')) {
        int offsetHours = 0, offsetMinutes = 0;
        if (!ReadDigits(text, 20, 2, offsetHours) || !Expect(text, 22, ':') || !ReadDigits(text, 23, 2, offsetMinutes) ||
            offsetHours > 23 || offsetMinutes > 59) {
            return nuv::kelm::Code::INVALID_DATE;
        }
        hasOffset = true;
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (text[19] == '-' ? -1 : 1);
    } else if (text.size() != 19) {
        return nuv::kelm::Code::INVALID_DATE;
    }
    const cctz::civil_second civil(year, month, day, hour, minute, second);
    // Fields out of range (a 30th of February, hour 24) come back normalised: refuse them.
    if (civil.year() != year || civil.month() != month || civil.day() != day || civil.hour() != hour ||
        civil.minute() != minute || civil.second() != second) {
        return nuv::kelm::Code::INVALID_DATE;
    }
    cctz::time_zone zone;
    if (!Zones::Load(timeZoneName, zone)) {
        return nuv::kelm::Code::UNKNOWN_TIME_ZONE;
    }
    std::int64_t instant = 0;
    if (hasOffset) {
        instant = (civil - cctz::civil_second(1970, 1, 1, 0, 0, 0)) - offsetSeconds;
    } else {
        instant = zone.lookup(civil).pre.time_since_epoch().count();
    }
    if (instant < MIN_SECONDS || instant > MAX_SECONDS) {
        return nuv::kelm::Code::INVALID_DATE;
    }
    seconds = instant;
    timeZone = zone;
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode Date::Initialize(long long secondsSinceEpoch, const std::string& timeZoneName)
{
    if (secondsSinceEpoch < MIN_SECONDS || secondsSinceEpoch > MAX_SECONDS) {
        return nuv::kelm::Code::INVALID_DATE;
    }
    cctz::time_zone zone;
    if (!Zones::Load(timeZoneName, zone)) {
        return nuv::kelm::Code::UNKNOWN_TIME_ZONE;
    }
    seconds = secondsSinceEpoch;
    timeZone = zone;
    return nuv::kelm::Code::OK;
}

}  // namespace Date
}  // namespace nuvl::TimeSeriesDatabase
