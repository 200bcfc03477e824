#include "timeseries/rrd_database.h"

#include <dirent.h>
#include <rrd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <span>

#include "core/paths.h"
#include "core/root_logger.h"
#include "timeseries/buckets.h"
#include "timeseries/time_window_helper.h"

namespace nuvl::TimeSeriesDatabase {

namespace {

const std::string CLASS_NAME = "TimeSeriesDatabase::Rrd";
const std::string DATA_SOURCE_NAME = "value";
const std::string FILE_SUFFIX = ".rrd";
constexpr unsigned long SAMPLING_PERIODS[] = {60, 120, 180, 300, 360, 600, 720, 900, 1200, 1800, 3600};
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

using nuv::kelm::StatusCode;
namespace Code = nuv::kelm::Code;

struct Archive {
    std::string cf;
    unsigned long stepsPerRow = 0;
    unsigned long rows = 0;
};

struct FileInfo {
    unsigned long step = 0;
    std::int64_t lastUpdate = 0;
    std::vector<Archive> archives;
};

std::string TakeRrdError()
{
    const char* message = rrd_get_error();
    std::string text = message != nullptr ? message : "";
    rrd_clear_error();
    return text;
}

// "rra[3].rows" -> 3 and "rows"; false for other keys.
bool SplitArchiveKey(const char* key, std::size_t& index, std::string& field)
{
    if (std::strncmp(key, "rra[", 4) != 0) {
        return false;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(key + 4, &end, 10);
    if (end == key + 4 || end[0] != ']' || end[1] != '.' || value > 1000) {
        return false;
    }
    index = value;
    field = end + 2;
    return true;
}

StatusCode ReadInfo(const std::string& path, FileInfo& info)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? Code::NO_SUCH_DATA_SOURCE : Code::UNREADABLE_FILE;
    }
    if (!S_ISREG(status.st_mode)) {
        return Code::NO_SUCH_DATA_SOURCE;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        return Code::UNREADABLE_FILE;
    }
    rrd_clear_error();
    rrd_info_t* head = rrd_info_r(path.c_str());
    if (head == nullptr) {
        const std::string error = TakeRrdError();
        NUVL_LOG(3, "[%lu][%s] %s: Unable to read [%s]: %s", "ReadInfo", path.c_str(), error.c_str());
        return Code::CORRUPT_FILE;
    }
    std::vector<std::string> dataSources;
    for (const rrd_info_t* entry = head; entry != nullptr; entry = entry->next) {
        const char* key = entry->key;
        std::size_t index = 0;
        std::string field;
        if (std::strcmp(key, "step") == 0 && entry->type == RD_I_CNT) {
            info.step = entry->value.u_cnt;
        } else if (std::strcmp(key, "last_update") == 0 && entry->type == RD_I_CNT) {
            info.lastUpdate = static_cast<std::int64_t>(entry->value.u_cnt);
        } else if (std::strncmp(key, "ds[", 3) == 0) {
            const char* close = std::strstr(key, "].type");
            if (close != nullptr && close[6] == '\0') {
                dataSources.emplace_back(key + 3, close);
            }
        } else if (SplitArchiveKey(key, index, field)) {
            if (info.archives.size() <= index) {
                info.archives.resize(index + 1);
            }
            if (field == "cf" && entry->type == RD_I_STR && entry->value.u_str != nullptr) {
                info.archives[index].cf = entry->value.u_str;
            } else if (field == "rows" && entry->type == RD_I_CNT) {
                info.archives[index].rows = entry->value.u_cnt;
            } else if (field == "pdp_per_row" && entry->type == RD_I_CNT) {
                info.archives[index].stepsPerRow = entry->value.u_cnt;
            }
        }
    }
    rrd_info_free(head);
    if (dataSources.size() != 1 || dataSources.front() != DATA_SOURCE_NAME || info.step == 0 ||
        info.archives.empty()) {
        NUVL_LOG(3, "[%lu][%s] %s: [%s] does not hold the one data source \"value\"", "ReadInfo", path.c_str());
        return Code::CORRUPT_FILE;
    }
    for (const Archive& archive : info.archives) {
        if (archive.cf.empty() || archive.stepsPerRow == 0 || archive.rows == 0) {
            return Code::CORRUPT_FILE;
        }
    }
    return Code::OK;
}

std::int64_t FloorTo(std::int64_t t, std::int64_t step)
{
    const std::int64_t r = t % step;
    return t - (r < 0 ? r + step : r);
}

struct RrdFree {
    void operator()(void* memory) const { rrd_freemem(memory); }
};

// Rows of one fetch, in librrd's own buffer: row i holds the value of
// (first + i*step - step, first + i*step].
struct Rows {
    std::int64_t step = 0;
    std::int64_t first = 0;
    std::unique_ptr<rrd_value_t, RrdFree> data;
    std::span<const double> values;

    double At(std::int64_t t) const
    {
        if (t < first || (t - first) % step != 0) {
            return NAN_VALUE;
        }
        const auto index = static_cast<std::size_t>((t - first) / step);
        return index < values.size() ? values[index] : NAN_VALUE;
    }
};

StatusCode FetchRows(const std::string& path, const char* cf, std::int64_t start, std::int64_t end,
                     unsigned long resolution, Rows& rows)
{
    auto fetchStart = static_cast<time_t>(start);
    auto fetchEnd = static_cast<time_t>(end);
    unsigned long step = resolution;
    unsigned long dataSourceCount = 0;
    char** names = nullptr;
    rrd_value_t* fetched = nullptr;
    rrd_clear_error();
    if (rrd_fetch_r(path.c_str(), cf, &fetchStart, &fetchEnd, &step, &dataSourceCount, &names, &fetched) != 0) {
        const std::string error = TakeRrdError();
        NUVL_LOG(3, "[%lu][%s] %s: Unable to fetch [%s] from [%s]: %s", "FetchRows", cf, path.c_str(), error.c_str());
        return Code::FETCH_FAILED;
    }
    std::unique_ptr<rrd_value_t, RrdFree> data(fetched);
    for (unsigned long i = 0; i < dataSourceCount; ++i) {
        rrd_freemem(names[i]);
    }
    rrd_freemem(names);
    if (dataSourceCount != 1 || step == 0 || fetchEnd < fetchStart) {
        return Code::CORRUPT_FILE;
    }
    rows.step = static_cast<std::int64_t>(step);
    rows.first = static_cast<std::int64_t>(fetchStart) + rows.step;
    const auto count = static_cast<std::size_t>((fetchEnd - fetchStart) / static_cast<time_t>(step));
    rows.values = std::span<const double>(data.get(), count);
    rows.data = std::move(data);
    return Code::OK;
}

std::int64_t Gcd(std::int64_t a, std::int64_t b)
{
    return std::gcd(a < 0 ? -a : a, b < 0 ? -b : b);
}

class RrdDataSource : public NumericalDataSource {
public:
    RrdDataSource(std::string path, FileInfo info) : path(std::move(path)), info(std::move(info)) {}

    StatusCode GetFirstTimestamp(long long& seconds) override;
    // Whether the file holds a known value at all; cheap for a file that is being updated.
    StatusCode HasKnownValue(bool& known);
    StatusCode GetLastTimestamp(long long& seconds) override
    {
        seconds = info.lastUpdate;
        return Code::OK;
    }
    StatusCode GetRowCount(unsigned long& rows) override
    {
        rows = info.archives.front().rows;
        return Code::OK;
    }
    StatusCode GetSamplingPeriod(QueryInterval& period) override
    {
        for (std::size_t i = 0; i < std::size(SAMPLING_PERIODS); ++i) {
            if (SAMPLING_PERIODS[i] == info.step) {
                period = static_cast<QueryInterval>(i);
                return Code::OK;
            }
        }
        return Code::UNSUPPORTED_STEP;
    }
    StatusCode FetchAverage(const TimeWindow& window, QueryInterval interval, std::vector<DataPoint>& points) override
    {
        return Fetch(window, interval, false, points);
    }
    StatusCode FetchDelta(const TimeWindow& window, QueryInterval interval, std::vector<DataPoint>& points) override
    {
        return Fetch(window, interval, true, points);
    }

private:
    StatusCode Fetch(const TimeWindow& window, QueryInterval interval, bool delta, std::vector<DataPoint>& points);

    std::string path;
    FileInfo info;
};

StatusCode RrdDataSource::GetFirstTimestamp(long long& seconds)
{
    // The finest archive is exact; when its oldest row already holds a value, the series may
    // reach further back, into a coarser archive.
    const std::string& cf = info.archives.front().cf;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < info.archives.size(); ++i) {
        if (info.archives[i].cf == cf) {
            order.push_back(i);
        }
    }
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return info.archives[a].stepsPerRow < info.archives[b].stepsPerRow;
    });
    const auto base = static_cast<std::int64_t>(info.step);
    bool found = false;
    std::int64_t candidate = 0;
    for (std::size_t index : order) {
        const Archive& archive = info.archives[index];
        const std::int64_t step = base * static_cast<std::int64_t>(archive.stepsPerRow);
        const std::int64_t last = FloorTo(info.lastUpdate, step);
        const std::int64_t oldest = last - step * static_cast<std::int64_t>(archive.rows - 1);
        Rows rows;
        const StatusCode rc =
            FetchRows(path, cf.c_str(), oldest - step, last, static_cast<unsigned long>(step), rows);
        if (rc != Code::OK) {
            return rc;
        }
        if (rows.step != step) {
            continue;
        }
        for (std::size_t i = 0; i < rows.values.size(); ++i) {
            if (!std::isnan(rows.values[i])) {
                // A coarser row may have lost the earliest values to consolidation: keep the
                // earlier of the finer and the coarser answer.
                const std::int64_t here = rows.first + static_cast<std::int64_t>(i) * step - step + base;
                candidate = found ? std::min(candidate, here) : here;
                found = true;
                if (rows.first + static_cast<std::int64_t>(i) * step > oldest) {
                    seconds = candidate;
                    return Code::OK;
                }
                break;
            }
        }
    }
    if (!found) {
        return Code::NO_STORED_VALUE;
    }
    seconds = candidate;
    return Code::OK;
}

// The step to ask librrd for: that of the coarsest archive whose rows fall on every bucket
// boundary and that holds the window's start, so that librrd's own choice yields exact buckets
// whenever the file allows; otherwise the boundaries' common step, and librrd picks the closest.
std::int64_t RequestedStep(const FileInfo& info, const char* cf, std::int64_t commonStep, std::int64_t fetchStart)
{
    const auto base = static_cast<std::int64_t>(info.step);
    const std::int64_t lastUpdate = info.lastUpdate;
    std::int64_t best = 0;
    for (const Archive& archive : info.archives) {
        const std::int64_t step = base * static_cast<std::int64_t>(archive.stepsPerRow);
        if (archive.cf != cf || commonStep % step != 0 || step <= best) {
            continue;
        }
        const std::int64_t held = lastUpdate - lastUpdate % step - step * static_cast<std::int64_t>(archive.rows);
        if (held <= fetchStart) {
            best = step;
        }
    }
    return best > 0 ? best : commonStep;
}

StatusCode RrdDataSource::HasKnownValue(bool& known)
{
    // The latest rows of a file that is being updated hold values; only a file without recent
    // values needs the search of every archive.
    constexpr std::int64_t RECENT_ROWS = 16;
    const auto base = static_cast<std::int64_t>(info.step);
    const std::int64_t last = FloorTo(info.lastUpdate, base);
    Rows rows;
    StatusCode rc = FetchRows(path, info.archives.front().cf.c_str(), last - RECENT_ROWS * base, last,
                              static_cast<unsigned long>(base), rows);
    if (rc != Code::OK) {
        return rc;
    }
    for (double value : rows.values) {
        if (!std::isnan(value)) {
            known = true;
            return Code::OK;
        }
    }
    long long first = 0;
    rc = GetFirstTimestamp(first);
    if (rc == Code::NO_STORED_VALUE) {
        known = false;
        return Code::OK;
    }
    known = rc == Code::OK;
    return rc;
}

StatusCode RrdDataSource::Fetch(const TimeWindow& window, QueryInterval interval, bool delta,
                                std::vector<DataPoint>& points)
{
    if (!Buckets::IsKnown(interval)) {
        return Code::OUT_OF_RANGE;
    }
    const std::int64_t start = window.start.seconds;
    const std::int64_t end = window.end.seconds;
    if (start >= end) {
        return Code::EMPTY_WINDOW;
    }
    unsigned int capacity = 0;
    StatusCode rc = TimeWindowHelper::CalculateDataPointsCapacity(window, interval, capacity);
    if (rc != Code::OK) {
        return rc;
    }
    if (capacity > MAX_FETCH_POINTS) {
        NUVL_LOG(3, "[%lu][%s] %s: Window of %u points at interval [%s] exceeds the fetch limit of %u points", "Fetch",
                 capacity, QueryIntervalToString(interval), MAX_FETCH_POINTS);
        return Code::TOO_MANY_POINTS;
    }
    const cctz::time_zone& zone = window.start.timeZone;
    std::vector<std::int64_t> bounds;
    Buckets::Starts(start, end, interval, zone, bounds);
    bounds.push_back(end);

    // The coarsest step on which every bucket boundary falls. Each boundary is the previous one
    // plus a gap, and the running divisor already divides the previous one, so only the gaps
    // count, and a gap equal to the one before changes nothing.
    std::int64_t resolution = Gcd(0, bounds.front());
    std::int64_t lastGap = 0;
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        const std::int64_t gap = bounds[i] - bounds[i - 1];
        if (gap != lastGap) {
            resolution = Gcd(resolution, gap);
            lastGap = gap;
        }
    }
    if (resolution <= 0) {
        resolution = 1;
    }
    // Nothing is stored after the last update: do not make librrd allocate rows for the future.
    std::int64_t largestStep = 0;
    for (const Archive& archive : info.archives) {
        largestStep = std::max(largestStep, static_cast<std::int64_t>(info.step * archive.stepsPerRow));
    }
    const std::int64_t fetchEnd = std::max(start + 1, std::min(end, info.lastUpdate + largestStep));
    const char* cf = delta ? "LAST" : "AVERAGE";
    // A delta needs the running total at the first boundary itself, one row earlier.
    const std::int64_t fetchStart = delta ? start - 1 : start;
    Rows rows;
    rc = FetchRows(path, cf, fetchStart, fetchEnd,
                   static_cast<unsigned long>(RequestedStep(info, cf, resolution, fetchStart)), rows);
    if (rc != Code::OK) {
        return rc;
    }
    const std::int64_t step = rows.step;
    const bool aligned = resolution % step == 0;

    auto append = [&points, &zone](std::int64_t t, double value) {
        DataPoint point;
        point.timestamp.seconds = t;
        point.timestamp.timeZone = zone;
        point.value = value;
        point.good = !std::isnan(value);
        points.push_back(point);
    };

    if (aligned) {
        points.reserve(points.size() + bounds.size() - 1);
        // Every boundary is a row time here: the row ending at t has index (t - first) / step,
        // and a bucket of a given length always spans the same number of rows.
        const auto count = static_cast<std::int64_t>(rows.values.size());
        std::int64_t startIndex = (bounds.front() - rows.first) / step;  // of the row ending at the bucket's start
        std::int64_t lastGap = 0;
        std::int64_t rowsPerBucket = 0;
        auto valueAt = [&rows, count](std::int64_t k) {
            return k >= 0 && k < count ? rows.values[static_cast<std::size_t>(k)] : NAN_VALUE;
        };
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            const std::int64_t gap = bounds[i + 1] - bounds[i];
            if (gap != lastGap) {
                lastGap = gap;
                rowsPerBucket = gap / step;
            }
            const std::int64_t endIndex = startIndex + rowsPerBucket;
            if (delta) {
                append(bounds[i], valueAt(endIndex) - valueAt(startIndex));
                startIndex = endIndex;
                continue;
            }
            double sum = 0.0;
            std::size_t known = 0;
            // Rows ending in (bounds[i], bounds[i + 1]]; those outside the fetched rows are unknown.
            const std::int64_t to = std::min(endIndex, count - 1);
            for (std::int64_t k = std::max<std::int64_t>(startIndex + 1, 0); k <= to; ++k) {
                const double value = rows.values[static_cast<std::size_t>(k)];
                if (!std::isnan(value)) {
                    sum += value;
                    ++known;
                }
            }
            append(bounds[i], known > 0 ? sum / static_cast<double>(known) : NAN_VALUE);
            startIndex = endIndex;
        }
        return Code::OK;
    }

    // The window is kept only at a step that does not fit the buckets: answer that step's rows.
    const std::int64_t first = FloorTo(start, step);
    if (delta && rows.first > first) {
        Rows earlier;
        if (FetchRows(path, cf, first - 1, fetchEnd, static_cast<unsigned long>(resolution), earlier) == Code::OK &&
            earlier.step == step) {
            rows = std::move(earlier);
        }
    }
    for (std::int64_t t = first; t < end; t += step) {
        append(t, delta ? rows.At(t + step) - rows.At(t) : rows.At(t + step));
    }
    return Code::INCOMPATIBLE_SAMPLING_PERIOD;
}

StatusCode OpenFile(const std::string& directory, const std::string& name, std::string& path, FileInfo& info)
{
    // The id names a file: only a well-formed id may reach the file system.
    if (!Rrd::FileHelper::IsVerdanIdValid(name)) {
        return Code::INVALID_ID;
    }
    path = directory + "/" + name + FILE_SUFFIX;
    return ReadInfo(path, info);
}

}  // namespace

namespace Rrd {

Database::Database(const std::string& directory, nuvl::Utilities::FileSystem& fileSystem,
                   nuv::kelm::RedisClientInterface& redisClient, RrdClient& rrdClient)
    : directory(nuvl::Unit::Path::Resolve(directory)),
      fileSystem(fileSystem),
      redisClient(redisClient),
      rrdClient(rrdClient)
{
}

Database::~Database() = default;

StatusCode Database::ListDataSources(std::set<std::string>& names)
{
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) {
            return Code::OK;
        }
        NUVL_LOG(3, "[%lu][%s] %s: Unable to open [%s]: %s", "ListDataSources", directory.c_str(),
                 std::strerror(errno));
        return Code::STORE_UNREADABLE;
    }
    StatusCode result = Code::OK;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                result = Code::STORE_UNREADABLE;
            }
            break;
        }
        const std::size_t length = std::strlen(entry->d_name);
        if (length <= FILE_SUFFIX.size() ||
            std::memcmp(entry->d_name + length - FILE_SUFFIX.size(), FILE_SUFFIX.data(), FILE_SUFFIX.size()) != 0) {
            continue;
        }
        std::string id(entry->d_name, length - FILE_SUFFIX.size());
        if (!FileHelper::IsVerdanIdValid(id)) {
            continue;
        }
        if (entry->d_type != DT_REG) {
            struct stat status {};
            const std::string path = directory + "/" + entry->d_name;
            if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) {
                continue;
            }
            if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                continue;
            }
        }
        names.insert(std::move(id));
    }
    ::closedir(dir);
    return result;
}

StatusCode Database::CheckDataSource(std::string name)
{
    std::string path;
    FileInfo info;
    StatusCode rc = OpenFile(directory, name, path, info);
    if (rc != Code::OK) {
        return rc;
    }
    RrdDataSource dataSource(std::move(path), std::move(info));
    QueryInterval period = ONE_MINUTE;
    rc = dataSource.GetSamplingPeriod(period);
    if (rc != Code::OK) {
        return rc;
    }
    // A file without any known value has no first stored sample: it cannot be queried.
    bool known = false;
    rc = dataSource.HasKnownValue(known);
    if (rc == Code::OK && !known) {
        rc = Code::NO_STORED_VALUE;
    }
    return rc;
}

StatusCode Database::GetDataSource(const std::string& name, DataSource*& dataSource)
{
    NumericalDataSource* numerical = nullptr;
    const StatusCode rc = GetNumericalDataSource(name, numerical);
    dataSource = numerical;
    return rc;
}

StatusCode Database::GetNumericalDataSource(const std::string& name, NumericalDataSource*& dataSource)
{
    std::string path;
    FileInfo info;
    const StatusCode rc = OpenFile(directory, name, path, info);
    if (rc != Code::OK) {
        return rc;
    }
    dataSource = new RrdDataSource(std::move(path), std::move(info));
    return Code::OK;
}

}  // namespace Rrd
}  // namespace nuvl::TimeSeriesDatabase
