#include "timeseries/rrd_database.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>

#include "core/block_pool.h"
#include "core/descriptors.h"
#include "core/paths.h"
#include "core/root_logger.h"
#include "timeseries/buckets.h"
#include "timeseries/file_helper.h"
#include "timeseries/rrd_file.h"
#include "timeseries/time_window_helper.h"

namespace nuvl::TimeSeriesDatabase {

namespace {

const std::string CLASS_NAME = "TimeSeriesDatabase::Rrd";
const std::string DATA_SOURCE_NAME = "value";
const std::string FILE_SUFFIX = ".rrd";
const std::string AVERAGE = "AVERAGE";
const std::string LAST = "LAST";
const std::string GAUGE = "GAUGE";
constexpr std::int64_t SAMPLING_PERIODS[] = {60, 120, 180, 300, 360, 600, 720, 900, 1200, 1800, 3600};
// Open files kept between calls: a query touches each file three times (check, first sample,
// fetch), and the builders finish every measurement before the fetches start.
constexpr std::size_t OPEN_FILES = nuvl::Descriptors::STORE_OPEN_FILES;
// First samples remembered; a handful of bytes each.
constexpr std::size_t FIRST_SAMPLES = 16384;
// Rows read at a time while looking for the first known one.
constexpr std::int64_t SCAN_ROWS = 4096;
// Rows of a remembered search read again, back from where it ended, once the file was written
// since: a page, about what a query after an update read before. A file written over that differs
// from the remembered one only further back goes unnoticed.
constexpr std::int64_t RECHECK_ROWS = 512;

using nuv::kelm::StatusCode;
namespace Code = nuv::kelm::Code;
using RrdFile::Header;
using RrdFile::Rows;

// An update holds its lock for a millisecond or so; between two updates of even a busy writer
// a read finds its moment. The pauses grow to two milliseconds, and the reader alone waits.
constexpr auto PATIENCE = std::chrono::seconds(1);

void Pause(int attempts)
{
    std::this_thread::sleep_for(std::chrono::microseconds(100) * (1 << std::min(std::max(attempts - 2, 0), 4)));
}

// The header, read again while it is caught in the middle of an update, until the deadline.
StatusCode ReadWholeHeader(const RrdFile::File& file, Header& header, std::chrono::steady_clock::time_point deadline)
{
    for (int attempts = 1;; ++attempts) {
        const StatusCode rc = file.ReadHeader(header);
        if (rc != Code::FILE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            return rc;
        }
        Pause(attempts);
    }
}

std::int64_t Gcd(std::int64_t a, std::int64_t b)
{
    return std::gcd(a < 0 ? -a : a, b < 0 ? -b : b);
}

// What the search for the first known row of one archive found, and how far it looked.
struct ArchiveSearch {
    bool searched = false;
    std::int64_t to = 0;     // end of the newest row searched
    bool found = false;
    std::int64_t known = 0;  // end of the first known row, when found
};

// The searches of one file's archives, and what the file looked like then. The rows before a first
// known row held nothing and an update only writes rows newer than its last one, so a search holds
// for the same file as long as it was only updated since.
struct FirstSamples {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t born = 0;
    std::int64_t changed = 0;
    bool settled = false;
    std::int64_t lastUpdate = 0;
    std::int64_t step = 0;
    std::vector<RrdFile::Archive> archives;
    std::vector<ArchiveSearch> searches;  // one per archive
};

// What remembered searches are worth for the file as it is now.
enum class Since {
    UNTOUCHED,  // not written since: they hold
    UPDATED,    // maybe only updated: each holds when the rows it read say the same again
    REWRITTEN,  // another shape, row pointers that did not move with the last update, a write that
                // was no update: searched afresh
};

Since WrittenSince(const FirstSamples& samples, const Header& header)
{
    if (header.step != samples.step || header.archives.size() != samples.archives.size() ||
        samples.searches.size() != header.archives.size() || header.lastUpdate < samples.lastUpdate) {
        return Since::REWRITTEN;
    }
    for (std::size_t i = 0; i < header.archives.size(); ++i) {
        const RrdFile::Archive& now = header.archives[i];
        const RrdFile::Archive& then = samples.archives[i];
        if (now.cf != then.cf || now.stepsPerRow != then.stepsPerRow || now.rows != then.rows) {
            return Since::REWRITTEN;
        }
        const std::int64_t step = header.RowStep(now);
        const std::int64_t moved = (FloorTo(header.lastUpdate, step) - FloorTo(samples.lastUpdate, step)) / step;
        if (moved < now.rows && now.currentRow != (then.currentRow + moved) % now.rows) {
            return Since::REWRITTEN;
        }
    }
    if (header.lastUpdate == samples.lastUpdate) {
        // Every update moves the last update on: a write without that is no update. A write in
        // the tick of the one before it may leave the change time as it was.
        if (header.changed != samples.changed) {
            return Since::REWRITTEN;
        }
        return samples.settled ? Since::UNTOUCHED : Since::UPDATED;
    }
    // A copy of a file from the same template that was updated as far passes all of the above.
    return Since::UPDATED;
}

bool Serves(const RrdFile::Archive& archive, Consolidation consolidation)
{
    return archive.cf == (consolidation == Consolidation::AVERAGE ? AVERAGE : LAST);
}

}  // namespace

struct Rrd::Database::Cache {
    std::mutex mutex;
    // Most recently used first.
    std::list<std::pair<std::string, std::shared_ptr<RrdFile::File>>> open;
    std::unordered_map<std::string, decltype(open)::iterator> openByPath;
    std::unordered_map<std::string, FirstSamples> firstSamples;

    // The file at path, from the open ones when it is still the same file there.
    StatusCode Open(const std::string& path, std::shared_ptr<RrdFile::File>& file);
    // What was found of the file's first samples; empty searches for a file not searched yet.
    FirstSamples RememberedFirstSamples(const RrdFile::File& file);
    void RememberFirstSamples(const std::string& path, const FirstSamples& samples);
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
    // Kept open beyond the answer: made outside its pool.
    const nuvl::Memory::HeapScope kept;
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

FirstSamples Rrd::Database::Cache::RememberedFirstSamples(const RrdFile::File& file)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = firstSamples.find(file.Path());
    if (found == firstSamples.end() || found->second.device != file.Device() || found->second.inode != file.Inode() ||
        found->second.born != file.Born()) {
        return {};
    }
    return found->second;
}

void Rrd::Database::Cache::RememberFirstSamples(const std::string& path, const FirstSamples& samples)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (firstSamples.size() >= FIRST_SAMPLES) {
        firstSamples.clear();
    }
    // Kept by path: a file replaced under the same name is told apart by its inode. A copy, made
    // outside the answer's pool, which it outlives.
    const nuvl::Memory::HeapScope kept;
    firstSamples[path] = samples;
}

namespace {

class RrdDataSource : public NumericalDataSource {
public:
    RrdDataSource(std::shared_ptr<RrdFile::File> file, Header header, std::shared_ptr<Rrd::Database::Cache> cache)
        : file(std::move(file)), header(std::move(header)), cache(std::move(cache))
    {
    }

    StatusCode GetFirstTimestamp(long long& seconds) override;
    StatusCode GetFirstTimestamp(Consolidation consolidation, long long& seconds) override;
    // Whether the file holds a known value at all; cheap for a file that is being updated.
    StatusCode HasKnownValue(bool& known);
    StatusCode GetLastTimestamp(long long& seconds) override
    {
        seconds = header.lastUpdate;
        return Code::OK;
    }
    StatusCode GetRowCount(unsigned long& rows) override
    {
        rows = static_cast<unsigned long>(header.archives[Finest()].rows);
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
    // The finest archive that a fetch reads; where the file keeps none, the finest of all.
    std::size_t Finest() const;
    // Runs read until the file is unchanged after it, so that what it read comes from one state
    // of the file; between tries the header is read again. FILE_BUSY when the file kept changing.
    template <typename Read>
    StatusCode ReadConsistently(const char* method, Read read);
    struct FirstSample {
        bool found = false;
        std::int64_t seconds = 0;
    };
    // The first stored sample of averages, of last values, and (only when those two hold none) of
    // the other consolidations.
    StatusCode FindFirstSamples(FirstSample& average, FirstSample& last, FirstSample& other);
    // The earliest first sample of the archives that a fetch reads, else of the others.
    static StatusCode Earliest(const FirstSample& average, const FirstSample& last, const FirstSample& other,
                               long long& seconds);
    // Searches the file's archives, those of other consolidations only when those that a fetch
    // reads hold nothing, each from where its remembered search allows; one untouched since is
    // not read again. holds is false when rows that an update cannot write read otherwise now.
    StatusCode SearchArchives(FirstSamples& samples, bool untouched, FirstSample& average, FirstSample& last,
                              FirstSample& other, bool& holds) const;
    StatusCode SearchArchive(std::size_t index, ArchiveSearch& search, bool& holds) const;
    StatusCode Fetch(const TimeWindow& window, QueryInterval interval, bool delta, std::vector<DataPoint>& points);

    std::shared_ptr<RrdFile::File> file;
    Header header;
    std::shared_ptr<Rrd::Database::Cache> cache;
};

std::size_t RrdDataSource::Finest() const
{
    std::size_t finest = 0;
    bool served = false;
    for (std::size_t i = 0; i < header.archives.size(); ++i) {
        const RrdFile::Archive& archive = header.archives[i];
        const bool serves = Serves(archive, Consolidation::AVERAGE) || Serves(archive, Consolidation::LAST);
        if ((serves && !served) || (serves == served && archive.stepsPerRow < header.archives[finest].stepsPerRow)) {
            finest = i;
            served = served || serves;
        }
    }
    return finest;
}

template <typename Read>
StatusCode RrdDataSource::ReadConsistently(const char* method, Read read)
{
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    int attempts = 0;
    for (;;) {
        const StatusCode rc = read();
        ++attempts;
        if (file->Unchanged(header)) {
            return rc;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        if (attempts > 1) {
            Pause(attempts);
        }
        Header now;
        const StatusCode reread = ReadWholeHeader(*file, now, deadline);
        if (reread == Code::FILE_BUSY) {
            break;
        }
        if (reread != Code::OK) {
            return reread;
        }
        if (now.dataSources != header.dataSources) {
            NUVL_LOG(3, "[%lu][%s] %s: [%s] does not hold the one data source \"value\"", method, file->Path().c_str());
            return Code::CORRUPT_FILE;
        }
        header = std::move(now);
    }
    NUVL_LOG(3, "[%lu][%s] %s: [%s] changed under each of %d reads in a second", method, file->Path().c_str(),
             attempts);
    return Code::FILE_BUSY;
}

StatusCode RrdDataSource::Earliest(const FirstSample& average, const FirstSample& last, const FirstSample& other,
                                   long long& seconds)
{
    if (!average.found && !last.found) {
        // Only archives that no fetch reads hold values: the fetch refuses the file by name.
        if (!other.found) {
            return Code::NO_STORED_VALUE;
        }
        seconds = other.seconds;
        return Code::OK;
    }
    seconds = !last.found || (average.found && average.seconds < last.seconds) ? average.seconds : last.seconds;
    return Code::OK;
}

StatusCode RrdDataSource::GetFirstTimestamp(long long& seconds)
{
    FirstSample average;
    FirstSample last;
    FirstSample other;
    const StatusCode rc = FindFirstSamples(average, last, other);
    return rc != Code::OK ? rc : Earliest(average, last, other, seconds);
}

StatusCode RrdDataSource::GetFirstTimestamp(Consolidation consolidation, long long& seconds)
{
    FirstSample average;
    FirstSample last;
    FirstSample other;
    const StatusCode rc = FindFirstSamples(average, last, other);
    if (rc != Code::OK) {
        return rc;
    }
    const FirstSample& own = consolidation == Consolidation::AVERAGE ? average : last;
    if (!own.found) {
        // No known value of that consolidation: the fetch then answers for the file as it is,
        // unknown points or its refusal of a file that keeps no such archive, and the request
        // goes on with the other measurements.
        return Earliest(average, last, other, seconds);
    }
    seconds = own.seconds;
    return Code::OK;
}

StatusCode RrdDataSource::SearchArchive(std::size_t index, ArchiveSearch& search, bool& holds) const
{
    const RrdFile::Archive& archive = header.archives[index];
    const std::int64_t step = header.RowStep(archive);
    const std::int64_t oldest = header.OldestRow(archive);
    const std::int64_t newest = header.NewestRow(archive);
    const ArchiveSearch remembered = search;
    // A remembered search goes on from the rows it read last, read again: they must say the same.
    std::int64_t from = oldest;
    std::int64_t until = from + (SCAN_ROWS - 1) * step;
    if (remembered.searched) {
        const std::int64_t end = remembered.found ? remembered.known : remembered.to;
        from = std::max(oldest, end - (RECHECK_ROWS - 1) * step);
        until = std::max(end, from);
    }
    search = {};
    Rows rows;
    for (; from <= newest && !search.found; from = until + step, until = from + (SCAN_ROWS - 1) * step) {
        const StatusCode rc = file->ReadRows(header, index, from, std::min(newest, until), rows);
        if (rc != Code::OK) {
            return rc;
        }
        for (std::size_t k = 0; k < rows.values.size(); ++k) {
            if (!std::isnan(rows.values[k])) {
                search.known = rows.first + static_cast<std::int64_t>(k) * step;
                search.found = true;
                break;
            }
        }
    }
    search.searched = true;
    search.to = newest;
    // Rows that left the archive since tell nothing; the rows after them were searched whole.
    if (remembered.found) {
        holds = remembered.known < oldest || (search.found && search.known == remembered.known);
    } else {
        holds = !remembered.searched || remembered.to < oldest || !search.found || search.known > remembered.to;
    }
    return Code::OK;
}

StatusCode RrdDataSource::SearchArchives(FirstSamples& samples, bool untouched, FirstSample& average,
                                         FirstSample& last, FirstSample& other, bool& holds) const
{
    // Every archive of a consolidation counts, whatever their order and whatever gaps lie in
    // them: a coarse archive may reach back beyond a gap at the old end of a fine one. An averaged
    // row's value holds from the row's start; a running total is known at the row's end.
    average = {};
    last = {};
    other = {};
    holds = true;
    for (const bool served : {true, false}) {
        if (!served && (average.found || last.found)) {
            break;
        }
        for (std::size_t i = 0; i < header.archives.size(); ++i) {
            const RrdFile::Archive& archive = header.archives[i];
            const bool averaged = Serves(archive, Consolidation::AVERAGE);
            const bool lasts = Serves(archive, Consolidation::LAST);
            if ((averaged || lasts) != served) {
                continue;
            }
            ArchiveSearch& search = samples.searches[i];
            if (!untouched || !search.searched) {
                const StatusCode rc = SearchArchive(i, search, holds);
                if (rc != Code::OK || !holds) {
                    return rc;
                }
            }
            FirstSample& first = averaged ? average : lasts ? last : other;
            if (search.found) {
                const std::int64_t here = lasts ? search.known : search.known - header.RowStep(archive);
                first.seconds = first.found ? std::min(first.seconds, here) : here;
                first.found = true;
            }
        }
    }
    return Code::OK;
}

StatusCode RrdDataSource::FindFirstSamples(FirstSample& average, FirstSample& last, FirstSample& other)
{
    FirstSamples samples;
    const StatusCode rc = ReadConsistently("GetFirstTimestamp", [&]() {
        samples = cache->RememberedFirstSamples(*file);
        Since since = WrittenSince(samples, header);
        for (;;) {
            if (since == Since::REWRITTEN) {
                samples = {};
                samples.searches.resize(header.archives.size());
            }
            bool holds = true;
            const StatusCode searched = SearchArchives(samples, since == Since::UNTOUCHED, average, last, other, holds);
            if (searched != Code::OK || holds) {
                return searched;
            }
            // Rows that no update writes changed: the file was written over in place.
            since = Since::REWRITTEN;
        }
    });
    if (rc != Code::OK) {
        return rc;
    }
    samples.device = file->Device();
    samples.inode = file->Inode();
    samples.born = file->Born();
    samples.changed = header.changed;
    samples.settled = header.settled;
    samples.lastUpdate = header.lastUpdate;
    samples.step = header.step;
    samples.archives = header.archives;
    cache->RememberFirstSamples(file->Path(), samples);
    return Code::OK;
}

StatusCode RrdDataSource::HasKnownValue(bool& known)
{
    // The latest rows of a file that is being updated hold values; only a file without recent
    // values needs the search of every archive. A value seen is in the file, whatever state it
    // was read from.
    constexpr std::int64_t RECENT_ROWS = 16;
    const std::size_t finest = Finest();
    const RrdFile::Archive& archive = header.archives[finest];
    const std::int64_t newest = header.NewestRow(archive);
    Rows rows;
    StatusCode rc = file->ReadRows(header, finest, newest - (RECENT_ROWS - 1) * header.RowStep(archive), newest, rows);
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
    if (header.dataSourceTypes.front() != GAUGE) {
        // Rates of change would pass for values, and their deltas for a meter's.
        NUVL_LOG(3, "[%lu][%s] %s: [%s] holds a %s data source: rates, not values", "Fetch", file->Path().c_str(),
                 header.dataSourceTypes.front().c_str());
        return Code::NOT_A_GAUGE;
    }
    const std::string& cf = delta ? LAST : AVERAGE;
    // A delta needs the running total at the first boundary itself, one row earlier.
    const std::int64_t choiceStart = delta ? start - 1 : start;
    const cctz::time_zone& zone = window.start.timeZone;
    std::vector<std::int64_t> bounds;
    Buckets::Starts(start, end, interval, zone, bounds);
    // The buckets themselves are what the answer holds: they decide, whatever the count said.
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

    // A delta needs only the running totals at the boundaries: where the rows between them far
    // outnumber them (a whole archive for one FullPeriod bucket), only those rows are read.
    constexpr std::int64_t ROWS_PER_BOUNDARY = 512;
    std::int64_t step = 0;
    bool onlyBoundaries = false;
    Rows rows;
    std::vector<double> totals;
    rc = ReadConsistently("Fetch", [&]() {
        const int chosen =
            RrdFile::ChooseArchive(header, cf, choiceStart, RrdFile::RequestedStep(header, cf, resolution, choiceStart));
        if (chosen < 0) {
            return Code::NO_MATCHING_ARCHIVE;
        }
        const auto index = static_cast<std::size_t>(chosen);
        step = header.RowStep(header.archives[index]);
        onlyBoundaries = delta && (FloorTo(end, step) - FloorTo(start, step)) / step >
                                      ROWS_PER_BOUNDARY * static_cast<std::int64_t>(bounds.size());
        if (!onlyBoundaries) {
            return file->ReadRows(header, index, FloorTo(start, step), FloorTo(end, step), rows);
        }
        totals.clear();
        totals.reserve(bounds.size());
        for (const std::int64_t bound : bounds) {
            const std::int64_t row = FloorTo(bound, step);
            const StatusCode read = file->ReadRows(header, index, row, row, rows);
            if (read != Code::OK) {
                return read;
            }
            totals.push_back(rows.At(row));
        }
        return Code::OK;
    });
    if (rc == Code::NO_MATCHING_ARCHIVE) {
        // Values of another consolidation would pass for these: refuse instead.
        NUVL_LOG(3, "[%lu][%s] %s: [%s] keeps no %s archive", "Fetch", file->Path().c_str(), cf.c_str());
    }
    if (rc != Code::OK) {
        return rc;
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
    rc = ReadWholeHeader(*file, header, std::chrono::steady_clock::now() + PATIENCE);
    if (rc == Code::FILE_BUSY) {
        NUVL_LOG(3, "[%lu][%s] %s: [%s] changed under each read of its header in a second", "OpenDataSource",
                 path.c_str());
    }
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
