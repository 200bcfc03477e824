#pragma once
// The store: one RRD file per measurement in one directory.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/redis_client.h"
#include "core/status.h"
#include "timeseries/date.h"

namespace nuvl::TimeSeriesDatabase {

// The process's access to the store's files; one per process, shared by every data source.
class RrdClient {
public:
    RrdClient() = default;
    virtual ~RrdClient() = default;
};

// What a measurement's rows hold: averages (continuous measurements) or last values (the running
// totals of integrated ones).
enum class Consolidation { AVERAGE, LAST };

class DataSource {
public:
    virtual ~DataSource() = default;
    // Seconds of the earliest time at which the file holds a known value in an archive of either
    // consolidation that a fetch reads.
    virtual nuv::kelm::StatusCode GetFirstTimestamp(long long& seconds) = 0;
    // The same, in the archives of that one consolidation: for averages the start of the first
    // known row, for a running total the end of that row.
    virtual nuv::kelm::StatusCode GetFirstTimestamp(Consolidation consolidation, long long& seconds)
    {
        static_cast<void>(consolidation);
        return GetFirstTimestamp(seconds);
    }
    // Seconds of the last update of the file.
    virtual nuv::kelm::StatusCode GetLastTimestamp(long long& seconds) = 0;
    // Number of rows of the file's base-step archive.
    virtual nuv::kelm::StatusCode GetRowCount(unsigned long& rows) = 0;
    // The file's base step as an interval, 0 to 10.
    virtual nuv::kelm::StatusCode GetSamplingPeriod(QueryInterval& period) = 0;
};

// The most points that one fetch answers. The queries keep to 2500 points, except that a
// continuous query falls back to days however long its window is; a window that runs decades into
// the future would otherwise make one request hold gigabytes. 10,000 days exceed any retention.
inline constexpr unsigned int MAX_FETCH_POINTS = 10000;

class NumericalDataSource : public DataSource {
public:
    // One point per bucket of the window: averages (continuous) or end-minus-start deltas of a
    // running total (integrated), appended to the empty vector in time order. 0, or 79 when the
    // window is only kept at a coarser step (points then come at that step). Code::TOO_MANY_POINTS,
    // nothing appended, when the window holds more than MAX_FETCH_POINTS buckets.
    virtual nuv::kelm::StatusCode FetchAverage(const TimeWindow& window, QueryInterval interval,
                                               std::vector<DataPoint>& points) = 0;
    virtual nuv::kelm::StatusCode FetchDelta(const TimeWindow& window, QueryInterval interval,
                                             std::vector<DataPoint>& points) = 0;
};

namespace Rrd {

class Database {
public:
    // directory is an absolute platform path, resolved under NUVL_ROOT.
    Database(const std::string& directory, nuvl::Utilities::FileSystem& fileSystem,
             nuv::kelm::RedisClientInterface& redisClient, RrdClient& rrdClient);
    virtual ~Database();

    // Adds the name (measurement id) of every stored data source.
    virtual nuv::kelm::StatusCode ListDataSources(std::set<std::string>& names);
    // 0 when the measurement can be queried.
    virtual nuv::kelm::StatusCode CheckDataSource(std::string name);
    // The caller passes a null pointer and owns what is left there.
    virtual nuv::kelm::StatusCode GetDataSource(const std::string& name, DataSource*& dataSource);
    virtual nuv::kelm::StatusCode GetNumericalDataSource(const std::string& name, NumericalDataSource*& dataSource);

    const std::string& Directory() const { return directory; }

    // Files kept open between calls and what is known of each; shared with the data sources.
    struct Cache;

private:
    std::string directory;  // resolved
    std::shared_ptr<Cache> cache;
    // Handed in by the application; the store reads its files itself and makes no Redis call.
    [[maybe_unused]] nuvl::Utilities::FileSystem& fileSystem;
    [[maybe_unused]] nuv::kelm::RedisClientInterface& redisClient;
    [[maybe_unused]] RrdClient& rrdClient;
};

}  // namespace Rrd
}  // namespace nuvl::TimeSeriesDatabase
