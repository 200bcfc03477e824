// The continuous data query end to end: the real service binary on a store of real RRD files,
// asked through its socket. Each case is set against `rrdtool xport` reading the same rows of the
// same files; the counter "vs_rrdtool_xport" is the query's time divided by the export's. The
// larger case also reports the service's peak resident memory ("service_peak_kib", VmHWM).
#include <benchmark/benchmark.h>
#include <rrd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/ipc_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 2025-06-02T00:00:00Z; the week runs to 2025-06-09.
constexpr std::time_t WEEK_START = 1748822400;
constexpr std::time_t DAY = 86400;
// The 2500-point window: 42 hours whose first 20 minutes hold no data, so that each
// measurement's window starts at its first sample and holds 2500 one-minute buckets.
constexpr std::time_t WIDE_START = WEEK_START;
constexpr std::time_t WIDE_FIRST_SAMPLE = WIDE_START + 20 * 60;
constexpr std::time_t WIDE_END = WIDE_START + 42 * 3600;

const std::string CONTINUOUS = "$iot.historization.ContinuousDataQueryService";

std::string Text(std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    return buffer;
}

std::string Id(const char* group, int index)
{
    return std::string("site1.") + group + ".meter" + std::to_string(index) + ".IA";
}

// One file written through librrd, then copied under every other name.
void WriteFiles(const std::string& directory, const char* group, int count, unsigned long step, std::time_t first,
                std::time_t last)
{
    const std::string source = directory + "/" + Id(group, 0) + ".rrd";
    const std::string ds = "DS:value:GAUGE:" + std::to_string(step) + ":U:U";
    const std::string rra = "RRA:AVERAGE:0.5:1:" + std::to_string((last - first) / static_cast<std::time_t>(step) + 10);
    const char* definitions[] = {ds.c_str(), rra.c_str()};
    if (rrd_create_r(source.c_str(), step, first - static_cast<std::time_t>(step), 2, definitions) != 0) {
        throw std::runtime_error(std::string("rrd_create_r: ") + rrd_get_error());
    }
    std::vector<std::string> updates;
    for (std::time_t t = first; t <= last; t += static_cast<std::time_t>(step)) {
        updates.push_back(std::to_string(t) + ":" + std::to_string(200 + (t / 60) % 37));
    }
    std::vector<const char*> args;
    for (const std::string& u : updates) {
        args.push_back(u.c_str());
    }
    if (rrd_update_r(source.c_str(), nullptr, static_cast<int>(args.size()), args.data()) != 0) {
        throw std::runtime_error(std::string("rrd_update_r: ") + rrd_get_error());
    }
    for (int i = 1; i < count; ++i) {
        fs::copy_file(source, directory + "/" + Id(group, i) + ".rrd");
    }
}

// A store in a temporary NUVL_ROOT and the service running on it; both gone at exit.
class Service {
public:
    Service()
    {
        char pattern[] = "/tmp/nuvl-bench-dataquery-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root = pattern;
        setenv("NUVL_ROOT", root.c_str(), 1);
        setenv("NUVL_MQTT_BROKER", "127.0.0.1:9", 1);  // nothing listens: the service goes on without
        setenv("NUVL_LOG_LEVEL", "3", 1);
        fs::create_directories(Directory());
        WriteFiles(Directory(), "week", 10, 300, WEEK_START - DAY, WEEK_START + 8 * DAY);
        WriteFiles(Directory(), "wide", 100, 60, WIDE_FIRST_SAMPLE, WIDE_END + 3600);

        char* argv[] = {const_cast<char*>(HISTORIZATION_BINARY), nullptr};
        if (posix_spawn(&pid, HISTORIZATION_BINARY, nullptr, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start the service");
        }
        socketPath = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
        for (int i = 0; i < 200 && !fs::exists(socketPath); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Service()
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        fs::remove_all(root);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::string Directory() const { return root + "/var/time-series"; }

    // The number of answered data points; throws when the service does not answer STD_INF_OK.
    std::size_t Query(const std::vector<std::string>& ids, std::time_t start, std::time_t end)
    {
        const nlohmann::json parameters = {
            {"measurement_id", ids}, {"start_date", Text(start)}, {"end_date", Text(end)}, {"time_zone", "UTC"}};
        nuv::kelm::ipc::Client client(socketPath);
        const auto reply = client.Request(
            nuv::kelm::ipc::Client::MakeRequest("invoke", "bench", CONTINUOUS, nullptr, parameters),
            std::chrono::seconds(60));
        if (!reply || reply->value("status", "") != "STD_INF_OK") {
            throw std::runtime_error("query failed: " + (reply ? reply->dump().substr(0, 300) : "no reply"));
        }
        std::size_t points = 0;
        for (const auto& entry : (*reply)["return"]["datapoints_per_measurement"]) {
            points += entry["datapoints"].size();
        }
        return points;
    }

    // Peak resident memory of the service so far, in KiB.
    long PeakKib() const
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

    // `rrdtool xport` of the same files, window and step, its output read to the end; seconds.
    double Xport(const std::vector<std::string>& ids, std::time_t start, std::time_t end, unsigned long step) const
    {
        std::string command = "rrdtool xport --json --start " + std::to_string(start) + " --end " +
                              std::to_string(end) + " --step " + std::to_string(step);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            command += " DEF:v" + std::to_string(i) + "=" + Directory() + "/" + ids[i] + ".rrd:value:AVERAGE XPORT:v" +
                       std::to_string(i);
        }
        const auto begin = Clock::now();
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            throw std::runtime_error("cannot run rrdtool");
        }
        char buffer[65536];
        while (std::fread(buffer, 1, sizeof buffer, pipe) > 0) {
        }
        if (pclose(pipe) != 0) {
            throw std::runtime_error("rrdtool xport failed: " + command.substr(0, 200));
        }
        return std::chrono::duration<double>(Clock::now() - begin).count();
    }

private:
    std::string root;
    std::string socketPath;
    pid_t pid = -1;
};

Service& TheService()
{
    static Service service;
    return service;
}

std::vector<std::string> Ids(const char* group, int count)
{
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(Id(group, i));
    }
    return ids;
}

void Run(benchmark::State& state, const std::vector<std::string>& ids, std::time_t start, std::time_t end,
         std::time_t xportStart, unsigned long step, bool memory)
{
    Service& service = TheService();
    std::size_t points = 0;
    const auto begin = Clock::now();
    for (auto _ : state) {
        points = service.Query(ids, start, end);
        benchmark::DoNotOptimize(points);
    }
    const double query = std::chrono::duration<double>(Clock::now() - begin).count() /
                         static_cast<double>(state.iterations());
    double xport = 0;
    constexpr int XPORT_RUNS = 5;
    for (int i = 0; i < XPORT_RUNS; ++i) {
        xport += service.Xport(ids, xportStart, end, step);
    }
    xport /= XPORT_RUNS;
    state.counters["points"] = static_cast<double>(points);
    state.counters["vs_rrdtool_xport"] = query / xport;
    if (memory) {
        state.counters["service_peak_kib"] = static_cast<double>(service.PeakKib());
    }
}

void BM_ContinuousWeekOf10(benchmark::State& state)
{
    Run(state, Ids("week", 10), WEEK_START, WEEK_START + 7 * DAY, WEEK_START, 300, false);
}
BENCHMARK(BM_ContinuousWeekOf10)->Unit(benchmark::kMillisecond);

void BM_Continuous100At2500Points(benchmark::State& state)
{
    Run(state, Ids("wide", 100), WIDE_START, WIDE_END, WIDE_FIRST_SAMPLE, 60, true);
}
BENCHMARK(BM_Continuous100At2500Points)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
