// The store's own cost over librrd and readdir: a 2500-point fetch from one file and the
// listing of a 10,000-file store, each timed beside the bare calls that read the same data; and
// the cost of one delta over a window far wider than a file's rows, beside that of one day.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <rrd.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/redis_client.h"
#include "timeseries/rrd_database.h"

namespace ts = nuvl::TimeSeriesDatabase;

namespace {

constexpr long STEP = 300;
// At STEP seconds a point, 2500 points span 750,000 seconds, or 8 days, 16 hours and 20 minutes.
constexpr long POINTS = 2500;
// An exact multiple of STEP, so every update written at FIRST + i * STEP falls on a step boundary
// and no value is spread over two rows.
constexpr long FIRST = 1767225600;  // 2026-01-01T00:00:00Z
const std::string ID = "site1.gw01.meter07.W";

// A temporary NUVL_ROOT with a store at var/time-series, removed at exit.
struct BenchStore {
    std::string root;
    std::string directory;

    // Databases are opened with paths such as "/listing" that exist only under this root, so
    // NUVL_ROOT has to be set before one is used.
    BenchStore()
    {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string; afterwards it holds the real directory name.
        std::string pattern = (std::filesystem::temp_directory_path() / "nuvl-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        root = pattern;
        directory = root + "/var/time-series";
        std::filesystem::create_directories(directory);
        setenv("NUVL_ROOT", root.c_str(), 1);
    }
    ~BenchStore()
    {
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

// The first call creates the directory and sets NUVL_ROOT; the static is destroyed, and the tree
// removed, when the program exits normally.
BenchStore& Store()
{
    static BenchStore store;
    return store;
}

std::string FetchFile()
{
    // The benchmark library may call a benchmark function several times while it settles the
    // iteration count; the static makes the file be written once for all of them.
    static const std::string path = [] {
        const std::string file = Store().directory + "/" + ID + ".rrd";
        // 2600 rows hold the 2501 updates below with room to spare, so the archive never wraps
        // over the oldest ones.
        const std::string rows = "RRA:AVERAGE:0.5:1:" + std::to_string(POINTS + 100);
        const char* definitions[] = {"DS:value:GAUGE:600:U:U", rows.c_str()};
        // librrd rejects an update that is not later than the last one, so the file starts one
        // step before FIRST to let the first sample in.
        rrd_create_r(file.c_str(), STEP, FIRST - STEP, 2, definitions);
        std::vector<std::string> updates;
        // The bound is inclusive: 2501 updates put a sample at both ends of the window that is
        // fetched.
        for (long i = 0; i <= POINTS; ++i) {
            updates.push_back(std::to_string(FIRST + i * STEP) + ":" + std::to_string(i % 100));
        }
        // The pointers are taken only once updates has stopped growing, since a reallocation would
        // move the strings and leave them dangling.
        std::vector<const char*> args;
        for (const std::string& u : updates) args.push_back(u.c_str());
        rrd_update_r(file.c_str(), nullptr, static_cast<int>(args.size()), args.data());
        return file;
    }();
    return path;
}

std::string ListingStore()
{
    static const std::string directory = [] {
        const std::string dir = Store().root + "/listing";
        std::filesystem::create_directories(dir);
        for (int i = 0; i < 10000; ++i) {
            // Remainder and quotient make each name unique: i = 1234 gives
            // site4.gw01.meter123.W.rrd. The files stay empty because only their names are listed.
            std::ofstream(dir + "/site" + std::to_string(i % 10) + ".gw01.meter" + std::to_string(i / 10) + ".W.rrd");
        }
        return dir;
    }();
    return directory;
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void BM_FetchAverage2500Points(benchmark::State& state)
{
    // Called before the database is built, so that the store, its file and NUVL_ROOT are in place.
    FetchFile();
    nuvl::Utilities::FileSystem fileSystem;
    nuv::kelm::RedisClient redis(0, "bench");
    ts::RrdClient client;
    ts::Rrd::Database database("/var/time-series", fileSystem, redis, client);
    ts::NumericalDataSource* source = nullptr;
    if (database.GetNumericalDataSource(ID, source) != 0) {
        state.SkipWithError("no data source");
        return;
    }
    ts::TimeWindow window;
    window.start.Initialize(static_cast<long long>(FIRST), "UTC");
    window.end.Initialize(static_cast<long long>(FIRST + POINTS * STEP), "UTC");
    const std::string path = FetchFile();
    double library = 0;
    double bare = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<ts::DataPoint> points;
        source->FetchAverage(window, ts::FIVE_MINUTES, points);
        benchmark::DoNotOptimize(points.data());
        const auto t1 = std::chrono::steady_clock::now();
        // rrd_fetch_r writes the actual range and step back through these pointers, so they are
        // set afresh in each iteration.
        time_t start = FIRST;
        time_t end = FIRST + POINTS * STEP;
        unsigned long step = STEP;
        unsigned long count = 0;
        char** names = nullptr;
        rrd_value_t* data = nullptr;
        if (rrd_fetch_r(path.c_str(), "AVERAGE", &start, &end, &step, &count, &names, &data) == 0) {
            benchmark::DoNotOptimize(data[0]);
            for (unsigned long i = 0; i < count; ++i) rrd_freemem(names[i]);
            rrd_freemem(names);
            rrd_freemem(data);
        }
        // The bare time includes freeing librrd's buffers, while points is destroyed after this
        // reading and counts for neither side.
        const auto t2 = std::chrono::steady_clock::now();
        library += Seconds(t1 - t0);
        bare += Seconds(t2 - t1);
        if (points.size() != POINTS) {
            state.SkipWithError("wrong number of points");
            break;
        }
    }
    // The source is handed over as a raw pointer that the caller must delete; breaking out of the
    // loop, rather than returning, still reaches this line.
    delete source;
    // Both sums cover the same iterations, so their ratio needs no scaling: 1.2 means the library
    // took 20% longer. The guard covers a loop that never ran.
    state.counters["library_over_bare"] = bare > 0 ? library / bare : 0;
}
BENCHMARK(BM_FetchAverage2500Points);

// A running total of one-minute rows over a year, up to FIRST.
const std::string TOTAL_ID = "site1.gw01.meter07.WHr";
constexpr long YEAR_OF_MINUTES = 365 * 1440;

void WriteYearOfMinutes()
{
    static const bool written = [] {
        const std::string file = Store().directory + "/" + TOTAL_ID + ".rrd";
        const std::string rows = "RRA:LAST:0.5:1:" + std::to_string(YEAR_OF_MINUTES);
        const char* definitions[] = {"DS:value:GAUGE:120:U:U", rows.c_str()};
        // 525,600 minutes before FIRST is 2025-01-01T00:00:00Z. The last update falls at FIRST -
        // 60 with the value 525,599, and the total grows by one a minute.
        const long first = FIRST - YEAR_OF_MINUTES * 60;
        rrd_create_r(file.c_str(), 60, first - 60, 2, definitions);
        std::vector<std::string> updates;
        for (long i = 0; i < YEAR_OF_MINUTES; ++i) {
            updates.push_back(std::to_string(first + i * 60) + ":" + std::to_string(i));
        }
        std::vector<const char*> args;
        for (const std::string& u : updates) args.push_back(u.c_str());
        return rrd_update_r(file.c_str(), nullptr, static_cast<int>(args.size()), args.data()) == 0;
    }();
    (void)written;
}

// One "FullPeriod" delta in Europe/Paris from the year 185 to 2050, or over the file's last day.
void FullPeriodDelta(benchmark::State& state, const char* start, const char* end)
{
    WriteYearOfMinutes();
    nuvl::Utilities::FileSystem fileSystem;
    nuv::kelm::RedisClient redis(0, "bench");
    ts::RrdClient client;
    ts::Rrd::Database database("/var/time-series", fileSystem, redis, client);
    ts::NumericalDataSource* source = nullptr;
    if (database.GetNumericalDataSource(TOTAL_ID, source) != 0) {
        state.SkipWithError("no data source");
        return;
    }
    ts::TimeWindow window;
    if (window.start.Initialize(start, "Europe/Paris") != 0 || window.end.Initialize(end, "Europe/Paris") != 0) {
        state.SkipWithError("bad window");
        delete source;
        return;
    }
    for (auto _ : state) {
        std::vector<ts::DataPoint> points;
        const auto rc = source->FetchDelta(window, ts::FULL_PERIOD, points);
        benchmark::DoNotOptimize(points.data());
        // Either code is accepted as long as exactly one point comes back, so a run that yields
        // nothing is not timed as a success.
        if ((rc != nuv::kelm::Code::OK && rc != nuv::kelm::Code::INCOMPATIBLE_SAMPLING_PERIOD) || points.size() != 1) {
            state.SkipWithError("not one point");
            break;
        }
    }
    delete source;
}

void BM_FullPeriodDeltaFrom185To2050(benchmark::State& state)
{
    FullPeriodDelta(state, "0185-01-01T00:00:00", "2050-01-01T00:00:00");
}
BENCHMARK(BM_FullPeriodDeltaFrom185To2050)->Unit(benchmark::kMicrosecond);

// In winter Paris is one hour ahead of UTC, so this window ends at 23:00Z, within the rows
// written.
void BM_FullPeriodDeltaOfTheLastDay(benchmark::State& state)
{
    FullPeriodDelta(state, "2025-12-31T00:00:00", "2026-01-01T00:00:00");
}
BENCHMARK(BM_FullPeriodDeltaOfTheLastDay)->Unit(benchmark::kMicrosecond);

void BM_List10000Files(benchmark::State& state)
{
    const std::string directory = ListingStore();
    nuvl::Utilities::FileSystem fileSystem;
    nuv::kelm::RedisClient redis(0, "bench");
    ts::RrdClient client;
    // The listing has a directory of its own, so the RRD files of the other benchmarks cannot
    // change the count of 10,000.
    ts::Rrd::Database database("/listing", fileSystem, redis, client);
    double library = 0;
    double bare = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::set<std::string> names;
        database.ListDataSources(names);
        const auto t1 = std::chrono::steady_clock::now();
        // The bare side fills a sorted set too, so the ratio does not charge the library for
        // building its result.
        std::set<std::string> bareNames;
        if (DIR* dir = ::opendir(directory.c_str()); dir != nullptr) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::size_t length = std::strlen(entry->d_name);
                // The length test comes first: it keeps the pointer from stepping before the name
                // and drops a file called just ".rrd".
                if (length > 4 && std::strcmp(entry->d_name + length - 4, ".rrd") == 0) {
                    bareNames.emplace(entry->d_name, length - 4);
                }
            }
            ::closedir(dir);
        }
        const auto t2 = std::chrono::steady_clock::now();
        library += Seconds(t1 - t0);
        bare += Seconds(t2 - t1);
        if (names.size() != 10000 || bareNames.size() != 10000) {
            state.SkipWithError("wrong listing");
            break;
        }
    }
    state.counters["library_over_bare"] = bare > 0 ? library / bare : 0;
}
BENCHMARK(BM_List10000Files);

}  // namespace

BENCHMARK_MAIN();
