#include "timeseries/rrd_database.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "core/descriptors.h"
#include "core/paths.h"
#include "core/root_logger.h"
#include "timeseries/buckets.h"
#include "timeseries/rrd_file.h"
#include "timeseries/time_window_helper.h"

namespace nuvl::TimeSeriesDatabase {

namespace {

const std::string CLASS_NAME = "TimeSeriesDatabase::Rrd";
const std::string DATA_SOURCE_NAME = "value";
const std::string FILE_SUFFIX = ".rrd";
const std::string AVERAGE = "AVERAGE";
const std::string LAST = "LAST";
constexpr std::int64_t SAMPLING_PERIODS[] = {60, 120, 180, 300, 360, 600, 720, 900, 1200, 1800, 3600};
// Open files kept between calls: a query touches each file three times (check, first sample,
// fetch), and the builders finish every measurement before the fetches start.
constexpr std::size_t OPEN_FILES = nuvl::Descriptors::STORE_OPEN_FILES;
// First samples remembered; a handful of bytes each.
constexpr std::size_t FIRST_SAMPLES = 16384;
// Rows read at a time while looking for the first known one.
constexpr std::int64_t SCAN_ROWS = 4096;

using nuv::kelm::StatusCode;
namespace Code = nuv::kelm::Code;
using RrdFile::Header;
using RrdFile::Rows;

std::int64_t Gcd(std::int64_t a, std::int64_t b)
{
    return std::gcd(a < 0 ? -a : a, b < 0 ? -b : b);
}

// Where the first stored sample was found, and what the file looked like then. The rows before
// it held nothing and an update only writes newer rows, so the answer holds for the same file as
// long as that row is still kept and still known, and the file was only updated since: its last
// update moved on and every archive's newest row moved with it. A file copied over in place keeps
// its inode but fails these.
struct FirstSample {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t lastUpdate = 0;
    std::int64_t modified = 0;
    std::int64_t step = 0;
    std::vector<RrdFile::Archive> archives;
    std::size_t archive = 0;
    std::int64_t row = 0;  // end of the row that holds it
    std::int64_t seconds = 0;
    // The search ended at this archive, whose first known row was not its oldest; once it is, the
    // coarser archives count again.
    bool stopped = false;
    std::size_t stopArchive = 0;
    std::int64_t stopRow = 0;
};

bool OnlyUpdatedSince(const FirstSample& sample, const Header& header)
{
    if (header.step != sample.step || header.archives.size() != sample.archives.size() ||
        header.lastUpdate < sample.lastUpdate) {
        return false;
    }
    if (header.lastUpdate == sample.lastUpdate) {
        // Every update moves the last update on: a write without that is no update.
        return header.modified == sample.modified;
    }
    for (std::size_t i = 0; i < header.archives.size(); ++i) {
        const RrdFile::Archive& now = header.archives[i];
        const RrdFile::Archive& then = sample.archives[i];
        if (now.cf != then.cf || now.stepsPerRow != then.stepsPerRow || now.rows != then.rows) {
            return false;
        }
        const std::int64_t step = header.RowStep(now);
        const std::int64_t moved = (FloorTo(header.lastUpdate, step) - FloorTo(sample.lastUpdate, step)) / step;
        if (moved < now.rows && now.currentRow != (then.currentRow + moved) % now.rows) {
            return false;
        }
    }
    return true;
}

}  // namespace

struct Rrd::Database::Cache {
    std::mutex mutex;
    // Most recently used first.
    std::list<std::pair<std::string, std::shared_ptr<RrdFile::File>>> open;
    std::unordered_map<std::string, decltype(open)::iterator> openByPath;
    std::unordered_map<std::string, FirstSample> firstSamples;

    // The file at path, from the open ones when it is still the same file there.
    StatusCode Open(const std::string& path, std::shared_ptr<RrdFile::File>& file);
    bool RememberedFirstSample(const RrdFile::File& file, FirstSample& sample);
    void RememberFirstSample(const std::string& path, const FirstSample& sample);
};

StatusCode Rrd::Database::Cache::Open(const std::string& path, std::shared_ptr<RrdFile::File>& file)
{
    // A file that is gone, no file, or no longer readable is not kept open for it.
    const auto drop = [this, &path](StatusCode rc) {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto found = openByPath.find(path); found != openByPath.end()) {
            open.erase(found->second);
            openByPath.erase(found);
        }
        return rc;
    };
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return drop(errno == ENOENT || errno == ENOTDIR ? Code::NO_SUCH_DATA_SOURCE : Code::UNREADABLE_FILE);
    }
    if (!S_ISREG(status.st_mode)) {
        return drop(Code::NO_SUCH_DATA_SOURCE);
    }
    // Checked on every use: an open file would otherwise outlive a change of its rights.
    if (::access(path.c_str(), R_OK) != 0) {
        return drop(Code::UNREADABLE_FILE);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (auto found = openByPath.find(path); found != openByPath.end()) {
        const std::shared_ptr<RrdFile::File>& kept = found->second->second;
        if (kept->Device() == status.st_dev && kept->Inode() == status.st_ino) {
            open.splice(open.begin(), open, found->second);
            file = kept;
            return Code::OK;
        }
        open.erase(found->second);
        openByPath.erase(found);
    }
    std::unique_ptr<RrdFile::File> opened;
    const StatusCode rc = RrdFile::File::Open(path, opened);
    if (rc != Code::OK) {
        return rc;
    }
    file = std::move(opened);
    open.emplace_front(path, file);
    openByPath[path] = open.begin();
    if (open.size() > OPEN_FILES) {
        openByPath.erase(open.back().first);
        open.pop_back();
    }
    return Code::OK;
}

bool Rrd::Database::Cache::RememberedFirstSample(const RrdFile::File& file, FirstSample& sample)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = firstSamples.find(file.Path());
    if (found == firstSamples.end() || found->second.device != file.Device() || found->second.inode != file.Inode()) {
        return false;
    }
    sample = found->second;
    return true;
}

void Rrd::Database::Cache::RememberFirstSample(const std::string& path, const FirstSample& sample)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (firstSamples.size() >= FIRST_SAMPLES) {
        firstSamples.clear();
    }
    // Kept by path: a file replaced under the same name is told apart by its inode.
    firstSamples[path] = sample;
}

namespace {

class RrdDataSource : public NumericalDataSource {
public:
    RrdDataSource(std::shared_ptr<RrdFile::File> file, Header header, std::shared_ptr<Rrd::Database::Cache> cache)
        : file(std::move(file)), header(std::move(header)), cache(std::move(cache))
    {
    }

    StatusCode GetFirstTimestamp(long long& seconds) override;
    // Whether the file holds a known value at all; cheap for a file that is being updated.
    StatusCode HasKnownValue(bool& known);
    StatusCode GetLastTimestamp(long long& seconds) override
    {
        seconds = header.lastUpdate;
        return Code::OK;
    }
    StatusCode GetRowCount(unsigned long& rows) override
    {
        rows = static_cast<unsigned long>(header.archives.front().rows);
        return Code::OK;
    }
    StatusCode GetSamplingPeriod(QueryInterval& period) override
    {
        for (std::size_t i = 0; i < std::size(SAMPLING_PERIODS); ++i) {
            if (SAMPLING_PERIODS[i] == header.step) {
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
    StatusCode FindFirstSample(FirstSample& sample);
    bool StillHolds(const FirstSample& sample);
    StatusCode Fetch(const TimeWindow& window, QueryInterval interval, bool delta, std::vector<DataPoint>& points);

    std::shared_ptr<RrdFile::File> file;
    Header header;
    std::shared_ptr<Rrd::Database::Cache> cache;
};

StatusCode RrdDataSource::GetFirstTimestamp(long long& seconds)
{
    FirstSample sample;
    if (cache->RememberedFirstSample(*file, sample) && StillHolds(sample)) {
        seconds = sample.seconds;
        return Code::OK;
    }
    const StatusCode rc = FindFirstSample(sample);
    if (rc != Code::OK) {
        return rc;
    }
    cache->RememberFirstSample(file->Path(), sample);
    seconds = sample.seconds;
    return Code::OK;
}

bool RrdDataSource::StillHolds(const FirstSample& sample)
{
    if (!OnlyUpdatedSince(sample, header) || sample.row < header.OldestRow(header.archives[sample.archive]) ||
        (sample.stopped && sample.stopRow <= header.OldestRow(header.archives[sample.stopArchive]))) {
        return false;
    }
    Rows rows;
    return file->ReadRows(header, sample.archive, sample.row, sample.row, rows) == Code::OK &&
           !std::isnan(rows.At(sample.row));
}

StatusCode RrdDataSource::FindFirstSample(FirstSample& sample)
{
    // The finest archive is exact; when its oldest row already holds a value, the series may
    // reach further back, into a coarser archive. An averaged row's value holds from the row's
    // start; a running total is known at the row's end.
    const std::string& cf = header.archives.front().cf;
    const bool averaged = cf == AVERAGE;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < header.archives.size(); ++i) {
        if (header.archives[i].cf == cf) {
            order.push_back(i);
        }
    }
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return header.archives[a].stepsPerRow < header.archives[b].stepsPerRow;
    });
    bool found = false;
    for (std::size_t index : order) {
        const RrdFile::Archive& archive = header.archives[index];
        const std::int64_t step = header.RowStep(archive);
        const std::int64_t oldest = header.OldestRow(archive);
        const std::int64_t newest = header.NewestRow(archive);
        std::int64_t known = 0;
        bool hit = false;
        Rows rows;
        for (std::int64_t from = oldest; from <= newest && !hit; from += SCAN_ROWS * step) {
            const StatusCode rc = file->ReadRows(header, index, from, std::min(newest, from + (SCAN_ROWS - 1) * step), rows);
            if (rc != Code::OK) {
                return rc;
            }
            for (std::size_t k = 0; k < rows.values.size(); ++k) {
                if (!std::isnan(rows.values[k])) {
                    known = rows.first + static_cast<std::int64_t>(k) * step;
                    hit = true;
                    break;
                }
            }
        }
        if (!hit) {
            continue;
        }
        const std::int64_t here = averaged ? known - step : known;
        if (!found || here < sample.seconds) {
            sample.seconds = here;
            sample.archive = index;
            sample.row = known;
        }
        found = true;
        if (known > oldest) {
            sample.stopped = true;
            sample.stopArchive = index;
            sample.stopRow = known;
            break;
        }
    }
    if (!found) {
        return Code::NO_STORED_VALUE;
    }
    sample.device = file->Device();
    sample.inode = file->Inode();
    sample.lastUpdate = header.lastUpdate;
    sample.modified = header.modified;
    sample.step = header.step;
    sample.archives = header.archives;
    return Code::OK;
}

StatusCode RrdDataSource::HasKnownValue(bool& known)
{
    // The latest rows of a file that is being updated hold values; only a file without recent
    // values needs the search of every archive.
    constexpr std::int64_t RECENT_ROWS = 16;
    const RrdFile::Archive& finest = header.archives.front();
    const std::int64_t newest = header.NewestRow(finest);
    Rows rows;
    StatusCode rc = file->ReadRows(header, 0, newest - (RECENT_ROWS - 1) * header.RowStep(finest), newest, rows);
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

// The step to ask for: that of the coarsest archive whose rows fall on every bucket boundary and
// that holds the window's start, so that the choice below yields exact buckets whenever the file
// allows; otherwise the boundaries' common step, and the closest archive is taken.
std::int64_t RequestedStep(const Header& header, const std::string& cf, std::int64_t commonStep,
                           std::int64_t start)
{
    std::int64_t best = 0;
    for (const RrdFile::Archive& archive : header.archives) {
        const std::int64_t step = header.RowStep(archive);
        if (archive.cf != cf || commonStep % step != 0 || step <= best) {
            continue;
        }
        if (header.OldestRow(archive) - step <= start) {
            best = step;
        }
    }
    return best > 0 ? best : commonStep;
}

// librrd's choice of archive for a fetch, among the archives of the one consolidation asked for
// (librrd itself would fall back to another one): the one holding the start with the row step
// closest to the one asked for; else the one that holds the most of the window. -1 for none.
int ChooseArchive(const Header& header, const std::string& cf, std::int64_t start, std::int64_t step)
{
    int full = -1;
    int partial = -1;
    std::int64_t fullDifference = 0;
    std::int64_t partialDifference = 0;
    std::int64_t partialStart = 0;
    for (std::size_t i = 0; i < header.archives.size(); ++i) {
        const RrdFile::Archive& archive = header.archives[i];
        if (archive.cf != cf) {
            continue;
        }
        const std::int64_t rowStep = header.RowStep(archive);
        const std::int64_t held = header.OldestRow(archive) - rowStep;
        const std::int64_t difference = step > rowStep ? step - rowStep : rowStep - step;
        if (held <= start) {
            if (full < 0 || difference < fullDifference) {
                full = static_cast<int>(i);
                fullDifference = difference;
            }
        } else if (partial < 0 || held < partialStart || (held == partialStart && difference < partialDifference)) {
            partial = static_cast<int>(i);
            partialStart = held;
            partialDifference = difference;
        }
    }
    return full >= 0 ? full : partial;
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
    const std::string& cf = delta ? LAST : AVERAGE;
    // A delta needs the running total at the first boundary itself, one row earlier.
    const std::int64_t choiceStart = delta ? start - 1 : start;
    const cctz::time_zone& zone = window.start.timeZone;
    std::vector<std::int64_t> bounds;
    Buckets::Starts(start, end, interval, zone, bounds);
    // The count above misses the short bucket of a half-hour clock change where two meet in one
    // window; the buckets themselves decide.
    if (bounds.size() > MAX_FETCH_POINTS) {
        NUVL_LOG(3, "[%lu][%s] %s: Window of %zu points at interval [%s] exceeds the fetch limit of %u points", "Fetch",
                 bounds.size(), QueryIntervalToString(interval), MAX_FETCH_POINTS);
        return Code::TOO_MANY_POINTS;
    }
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
    const int chosen = ChooseArchive(header, cf, choiceStart, RequestedStep(header, cf, resolution, choiceStart));
    if (chosen < 0) {
        // Values of another consolidation would pass for these: refuse instead.
        NUVL_LOG(3, "[%lu][%s] %s: [%s] keeps no %s archive", "Fetch", file->Path().c_str(), cf.c_str());
        return Code::NO_MATCHING_ARCHIVE;
    }
    const auto index = static_cast<std::size_t>(chosen);
    const std::int64_t step = header.RowStep(header.archives[index]);
    // A delta needs only the running totals at the boundaries: where the rows between them far
    // outnumber them (a whole archive for one FullPeriod bucket), only those rows are read.
    constexpr std::int64_t ROWS_PER_BOUNDARY = 512;
    const bool onlyBoundaries =
        delta && (FloorTo(end, step) - FloorTo(start, step)) / step >
                     ROWS_PER_BOUNDARY * static_cast<std::int64_t>(bounds.size());
    Rows rows;
    std::vector<double> totals;
    if (onlyBoundaries) {
        totals.reserve(bounds.size());
        for (const std::int64_t bound : bounds) {
            const std::int64_t row = FloorTo(bound, step);
            rc = file->ReadRows(header, index, row, row, rows);
            if (rc != Code::OK) {
                return rc;
            }
            totals.push_back(rows.At(row));
        }
    } else {
        rc = file->ReadRows(header, index, FloorTo(start, step), FloorTo(end, step), rows);
        if (rc != Code::OK) {
            return rc;
        }
    }

    auto append = [&points, &zone](std::int64_t t, double value) {
        DataPoint point;
        point.timestamp.seconds = t;
        point.timestamp.timeZone = zone;
        point.value = value;
        point.good = !std::isnan(value);
        points.push_back(point);
    };
    points.reserve(points.size() + bounds.size() - 1);

    // Each bucket from the rows that end inside it, or from the running totals of the last rows at
    // or before its boundaries. Rows that miss the boundaries (kept only at a coarser step, or a
    // zone whose boundaries fall between row ends) still answer, with the sampling period's code.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::int64_t from = FloorTo(bounds[i], step);
        const std::int64_t to = FloorTo(bounds[i + 1], step);
        if (onlyBoundaries) {
            append(bounds[i], totals[i + 1] - totals[i]);
        } else {
            append(bounds[i], delta ? rows.At(to) - rows.At(from) : rows.MeanAfter(from, to));
        }
    }
    return resolution % step == 0 ? Code::OK : Code::INCOMPATIBLE_SAMPLING_PERIOD;
}

// The data source of a well-formed id, its header checked.
StatusCode OpenDataSource(const std::string& directory, const std::string& name,
                          const std::shared_ptr<Rrd::Database::Cache>& cache, std::unique_ptr<RrdDataSource>& source)
{
    // The id names a file: only a well-formed id may reach the file system.
    if (!Rrd::FileHelper::IsVerdanIdValid(name)) {
        return Code::INVALID_ID;
    }
    const std::string path = directory + "/" + name + FILE_SUFFIX;
    std::shared_ptr<RrdFile::File> file;
    StatusCode rc = cache->Open(path, file);
    if (rc != Code::OK) {
        return rc;
    }
    Header header;
    rc = file->ReadHeader(header);
    if (rc != Code::OK) {
        return rc;
    }
    if (header.dataSources.size() != 1 || header.dataSources.front() != DATA_SOURCE_NAME) {
        NUVL_LOG(3, "[%lu][%s] %s: [%s] does not hold the one data source \"value\"", "OpenDataSource", path.c_str());
        return Code::CORRUPT_FILE;
    }
    source = std::make_unique<RrdDataSource>(std::move(file), std::move(header), cache);
    return Code::OK;
}

}  // namespace

namespace Rrd {

Database::Database(const std::string& directory, nuvl::Utilities::FileSystem& fileSystem,
                   nuv::kelm::RedisClientInterface& redisClient, RrdClient& rrdClient)
    : directory(nuvl::Unit::Path::Resolve(directory)),
      cache(std::make_shared<Cache>()),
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
    std::unique_ptr<RrdDataSource> source;
    StatusCode rc = OpenDataSource(directory, name, cache, source);
    if (rc != Code::OK) {
        return rc;
    }
    QueryInterval period = ONE_MINUTE;
    rc = source->GetSamplingPeriod(period);
    if (rc != Code::OK) {
        return rc;
    }
    // A file without any known value has no first stored sample: it cannot be queried.
    bool known = false;
    rc = source->HasKnownValue(known);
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
    std::unique_ptr<RrdDataSource> source;
    const StatusCode rc = OpenDataSource(directory, name, cache, source);
    if (rc == Code::OK) {
        dataSource = source.release();
    }
    return rc;
}

}  // namespace Rrd
}  // namespace nuvl::TimeSeriesDatabase
