// Both listings over a store of 10,000 files, each set against a bare listing of the same
// directory: the counter "vs_directory_listing" is the listing's time per call divided by the
// directory listing's.
#include <benchmark/benchmark.h>
#include <rrd.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_system.h"
#include "core/redis_client.h"
#include "core/root_logger.h"
#include "database/manager.h"
#include "graph/kelm_object.h"
#include "services/list/handler.h"
#include "services/list/service.h"
#include "timeseries/rrd_database.h"

namespace {

namespace fs = std::filesystem;
using nuvl::VerdanExtensionHistorization::Database::Manager;
using nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities::Handler;
using nuvl::VerdanExtensionHistorization::VerdanService::ListHistorizedEntities::Service;

// DEVICES times MEASUREMENTS_PER_DEVICE is both the number of RRD files made and the "files"
// counter: 1000 * 10 = 10,000. BM_ListMeasurements divides DEVICES by its argument, so an argument
// above 1000 would give a step of 0 and name one device over and over.
constexpr int DEVICES = 1000;
constexpr int MEASUREMENTS_PER_DEVICE = 10;
// The array length comes from the constant and not from the list: raising the constant without
// adding ids would leave null pointers, from which Store would then build paths.
const char* const SHORT_IDS[MEASUREMENTS_PER_DEVICE] = {"562", "563", "550", "85a", "859",
                                                         "IA",  "IB",  "IC",  "Hz",  "W"};
const std::string STORE = "/var/time-series";

// The padding keeps names equally long, and the trailing dot lets a short id follow directly:
// device 7 gives "site1.gw01.meter0007.", and its current file is "site1.gw01.meter0007.IA.rrd".
std::string DeviceName(int device)
{
    char name[32];
    std::snprintf(name, sizeof name, "site1.gw01.meter%04d.", device);
    return name;
}

// One real RRD file per measurement in a temporary NUVL_ROOT, removed at exit.
class Store {
public:
    Store()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/nuvl-bench-listing-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root = pattern;
        setenv("NUVL_ROOT", root.c_str(), 1);
        fs::create_directories(Directory());
        // With the step of 300 s passed below, the archive keeps 12 averages of one step each, one
        // hour per file. The count of 2 in the rrd_create_r call must match this array.
        const char* definitions[] = {"DS:value:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:12"};
        for (int device = 0; device < DEVICES; ++device) {
            for (const char* shortId : SHORT_IDS) {
                const std::string path = Directory() + "/" + DeviceName(device) + shortId + ".rrd";
                if (rrd_create_r(path.c_str(), 300, 1'700'000'000, 2, definitions) != 0) {
                    throw std::runtime_error(std::string("rrd_create_r: ") + rrd_get_error());
                }
            }
        }
    }
    ~Store() { fs::remove_all(root); }
    // A copy would remove the same directory a second time, and while the first was still in use.
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::string Directory() const { return root + STORE; }

private:
    std::string root;
};

struct Fixture {
    Fixture() { nuvl::Log::RootLogger::GetInstance().SetLevel(5); }  // no "Invoke data" lines

    // Members are built in this order, and each later one takes earlier ones. The store comes
    // first because it sets NUVL_ROOT and fills the directory; it is also destroyed last.
    Store store;
    nuvl::Utilities::FileSystem fileSystem;
    nuv::kelm::RedisClient redisClient{0, "bench"};
    nuvl::TimeSeriesDatabase::RrdClient rrdClient;
    nuvl::TimeSeriesDatabase::Rrd::Database database{STORE, fileSystem, redisClient, rrdClient};
    Manager manager{database};
    Service service{manager};
    Handler handler{service};
    // Zero means not measured yet; Shared() fills it in once.
    double directoryListingSeconds = 0;
};

// stem() drops only the last extension, so the dots inside a name survive. Building the sorted set
// is part of the baseline's cost.
std::set<std::string> ListDirectory(const std::string& directory)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().stem().string());
    }
    return names;
}

// The first call creates all the files and measures the baseline, so a benchmark must call this
// before its timed loop starts.
Fixture& Shared()
{
    static Fixture fixture;
    if (fixture.directoryListingSeconds == 0) {
        // Warm the directory cache first, so that the baseline is not a cold listing.
        for (int i = 0; i < 5; ++i) {
            benchmark::DoNotOptimize(ListDirectory(fixture.store.Directory()));
        }
        constexpr int ROUNDS = 50;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < ROUNDS; ++i) {
            benchmark::DoNotOptimize(ListDirectory(fixture.store.Directory()));
        }
        fixture.directoryListingSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / ROUNDS;
    }
    return fixture;
}

// The library's own timing is not used for the ratio, so the loop is timed here as well. A listing
// of 20 ms against a directory listing of 5 ms gives a counter of 4.
template <typename Call>
void RunAgainstDirectoryListing(benchmark::State& state, Call call)
{
    Fixture& fixture = Shared();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(fixture));
    }
    const double perCall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
    state.counters["vs_directory_listing"] = perCall / fixture.directoryListingSeconds;
    state.counters["files"] = DEVICES * MEASUREMENTS_PER_DEVICE;
}

void BM_DirectoryListing(benchmark::State& state)
{
    const std::string directory = Shared().store.Directory();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ListDirectory(directory));
    }
    state.counters["files"] = DEVICES * MEASUREMENTS_PER_DEVICE;
}

void BM_ListDevices(benchmark::State& state)
{
    const nuv::kelm::VerdanKELMObject object("list", "$iot.historization.ListHistorizedDevicesService");
    const nuv::kelm::VerdanKELMInvokeParameters parameters;
    RunAgainstDirectoryListing(state, [&](Fixture& fixture) {
        return fixture.handler.OnInvokeListDevicesService(object, parameters);
    });
}

void BM_ListMeasurements(benchmark::State& state)
{
    const nuv::kelm::VerdanKELMObject object("list", "$iot.historization.ListHistorizedNumericalMeasurementsService");
    nlohmann::json deviceIds = nlohmann::json::array();
    for (int device = 0; device < state.range(0); ++device) {
        // The step spreads the ids over the store: an argument of 100 takes devices 0, 10, 20 up
        // to 990. The suffix "81" is not among SHORT_IDS, so a device id never equals a stored
        // file's name.
        deviceIds.push_back(DeviceName(device * (DEVICES / static_cast<int>(state.range(0)))) + "81");
    }
    const nuv::kelm::VerdanKELMInvokeParameters parameters(nlohmann::json{{"device_ids", deviceIds}});
    RunAgainstDirectoryListing(state, [&](Fixture& fixture) {
        return fixture.handler.OnInvokeListMeasurementsService(object, parameters);
    });
}

BENCHMARK(BM_DirectoryListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDevices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMeasurements)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
