// What one continuous data query costs the real service binary, on a store of real RRD files,
// asked through its socket; the service's reply is read whole but not parsed. Each case is set
// against `rrdtool xport --json` of the same rows of the same files, run as a whole process and
// its output read to the end, the two taking turns. At the end a table sums up the figures:
//   - time per query over the export's (medians), 10 and 100 ids x 2016 points of 5-minute rows
//     from files of nine days, and 100 ids x 2500 points of 1-minute rows;
//   - the same 12-hour window from files holding a year of 1-minute rows over files holding 3 days;
//   - opens of each measurement's file in one query (the service run once under strace);
//   - the service's resident memory (/proc/<pid>/status): idle at start, peak during one
//     100 x 2500 answer, and 2 s after it;
//   - time, page faults and kernel time per query of 10 and 100 ids x 2016 points asked at once
//     after another and after a quiet second, taking turns: what a page that asks every few
//     seconds pays once the service has given its memory back.
//
// Build and run (about a minute):
//   scripts/build build-bench -DNUVL_BENCH=ON -- bench_dataquery && build-bench/bench/bench_dataquery
//   - what the block pool buys: peak and resident memory 2 s after 5 queries of 35 ids x 2016
//     points, and their time, of the service with and without the pool, taking turns.
// NUVL_BENCH_SERVICE=<path> measures another build of the service instead, and
// NUVL_BENCH_UNPOOLED_SERVICE=<path> another one without the pool, for figures before and after a
// change.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/ipc_client.h"
#include "support/process.h"
#include "support/rrd_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nuvl::Testing::RrdSpec;
using nuvl::Testing::TempStore;

constexpr std::time_t MINUTE = 60;
constexpr std::time_t HOUR = 3600;
constexpr std::time_t DAY = 86400;

// 2025-06-02T00:00:00Z. The week's files hold 5-minute rows from a day before it to a day after.
constexpr std::time_t WEEK_START = 1748822400;
constexpr std::time_t WEEK_END = WEEK_START + 7 * DAY;
// The 2500-point window: 42 hours whose first 20 minutes hold no data, so that each
// measurement's window starts at its first sample, the start of its first row, and holds 2500
// one-minute buckets.
constexpr std::time_t WIDE_START = WEEK_START;
constexpr std::time_t WIDE_FIRST_SAMPLE = WIDE_START + 20 * MINUTE;
constexpr std::time_t WIDE_FIRST_ROW_END = WIDE_FIRST_SAMPLE + MINUTE;
constexpr std::time_t WIDE_END = WIDE_START + 42 * HOUR;
// The 12-hour window at the end of the 1-minute files holding a year or 3 days.
constexpr std::time_t RECENT_END = WEEK_START;
constexpr std::time_t RECENT_START = RECENT_END - 12 * HOUR;

constexpr int MANY = 100;
constexpr int FEW = 10;

const std::string CONTINUOUS = "$iot.historization.ContinuousDataQueryService";
const std::string INTEGRATED = "$iot.historization.IntegratedDataQueryService";
// An hourly running total over 200 days, for the window of two centuries.
const std::string HOURLY_TOTAL = "site1.total.meter0.WHr";
// Running totals of one-minute rows, over a year and over 3 days, up to RECENT_END.
const std::string YEAR_TOTAL = "site1.total.meter1.WHr";
const std::string DAYS_TOTAL = "site1.total.meter2.WHr";

std::string Text(std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    return buffer;
}

std::string Id(const std::string& group, int index)
{
    return "site1." + group + ".meter" + std::to_string(index) + ".IA";
}

std::vector<std::string> Ids(const std::string& group, int count)
{
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(Id(group, i));
    }
    return ids;
}

// One file of samples every step over [first, last), written through librrd, then copied under
// every other name of the group.
void WriteFiles(const TempStore& store, const std::string& group, int count, unsigned long step, std::time_t first,
                std::time_t last)
{
    RrdSpec rrdFile;
    rrdFile.measurementId = Id(group, 0);
    rrdFile.step = step;
    rrdFile.samples = nuvl::Testing::MakeSamples(first, last, step, [](std::time_t t) {
        return static_cast<double>(200 + (t / MINUTE) % 37);
    });
    const std::string source = store.Write(rrdFile);
    for (int i = 1; i < count; ++i) {
        fs::copy_file(source, store.Directory() + "/" + Id(group, i) + ".rrd");
    }
}

// Starts program with args; its standard output goes to outputFd unless that is -1. ChildProcess
// of the test support is not used: its wait polls in 10 ms steps, too coarse for the timings here.
pid_t Spawn(const std::vector<std::string>& args, int outputFd = -1)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    }
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

int WaitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The service binary that the cases start.
std::string ServiceBinary(const char* variable = "NUVL_BENCH_SERVICE", const char* built = HISTORIZATION_BINARY)
{
    const char* other = std::getenv(variable);
    return other != nullptr && *other != '\0' ? other : built;
}

// The same service without the block pool, built beside it for the bench.
std::string UnpooledBinary()
{
    return ServiceBinary("NUVL_BENCH_UNPOOLED_SERVICE", UNPOOLED_BINARY);
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM).
long StatusKib(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

// What the process has cost so far: page faults that took a page, kernel time, and the time its
// threads ran, in seconds; the last, unlike the time of a query, holds on a busy machine.
struct Costs {
    double faults = 0;
    double kernelSeconds = 0;
    double cpuSeconds = 0;
};

Costs ProcessCosts(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which may hold spaces, from the third on.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (field.size() < 13) {
        throw std::runtime_error("no costs for process " + std::to_string(pid));
    }
    // minflt and stime, fields 10 and 15 of the whole line.
    Costs costs{std::stod(field[7]), std::stod(field[12]) / static_cast<double>(sysconf(_SC_CLK_TCK))};
    // Nanoseconds on a CPU, first of each thread's schedstat.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        if (schedstat >> ns) {
            costs.cpuSeconds += ns / 1e9;
        }
    }
    return costs;
}

double Mib(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

std::string Request(const std::vector<std::string>& ids, std::time_t start, std::time_t end)
{
    const nlohmann::json parameters = {
        {"measurement_id", ids}, {"start_date", Text(start)}, {"end_date", Text(end)}, {"time_zone", "UTC"}};
    return nuv::kelm::ipc::Client::MakeRequest("invoke", "bench", CONTINUOUS, nullptr, parameters).dump();
}

// The service on the store, started with nothing listening on the broker's port; stopped at
// destruction. Under strace, every open it makes is written to traceFile.
class Service {
public:
    explicit Service(std::string binary = ServiceBinary(), const std::string& traceFile = {}) : binary(std::move(binary))
    {
        std::vector<std::string> args{this->binary};
        if (!traceFile.empty()) {
            args.insert(args.begin(),
                        {"strace", "-f", "--seccomp-bpf", "-qq", "-e", "trace=/^open", "-o", traceFile, "--"});
        }
        // A socket left by an earlier run must not pass for this one's.
        const std::string socketPath = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
        fs::remove(socketPath);
        launched = Spawn(args);
        pid = launched;
        // Left to Stop to reap, so that it is not lost there.
        const auto ended = [this] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(launched), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                   info.si_pid != 0;
        };
        if (!nuvl::Testing::WaitUntilServing(socketPath, ended)) {
            Stop();
            throw std::runtime_error("the service did not serve on its socket");
        }
        if (!traceFile.empty()) {
            pid = TracedService();
        }
        client.emplace(socketPath);
    }
    ~Service() { Stop(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    pid_t Pid() const { return pid; }

    // The reply, read whole.
    std::string Query(const std::string& request)
    {
        auto reply = client->Exchange({request}, std::chrono::seconds(120));
        if (!reply) {
            throw std::runtime_error("no reply from the service");
        }
        return std::move(*reply);
    }

    void Stop()
    {
        if (launched > 0) {
            kill(pid, SIGTERM);
            WaitExit(launched);
            launched = -1;
        }
    }

private:
    // The service among strace's children, once it runs: strace forks probes of its own too.
    pid_t TracedService()
    {
        std::ifstream in("/proc/" + std::to_string(launched) + "/task/" + std::to_string(launched) + "/children");
        std::error_code ignored;
        for (pid_t child = -1; in >> child;) {
            if (fs::equivalent("/proc/" + std::to_string(child) + "/exe", binary, ignored)) {
                return child;
            }
        }
        kill(launched, SIGKILL);
        WaitExit(launched);
        launched = -1;
        throw std::runtime_error("no service among the children of strace");
    }

    std::string binary;
    pid_t launched = -1;
    pid_t pid = -1;
    std::optional<nuv::kelm::ipc::Client> client;
};

// Throws unless the reply is a success holding pointsPerId points for each id.
void CheckReply(const std::string& reply, std::size_t ids, std::size_t pointsPerId)
{
    const auto json = nlohmann::json::parse(reply);
    if (json.value("status", "") != "STD_INF_OK") {
        throw std::runtime_error("query failed: " + reply.substr(0, 300));
    }
    const auto& entries = json["return"]["datapoints_per_measurement"];
    if (entries.size() != ids) {
        throw std::runtime_error("answered " + std::to_string(entries.size()) + " measurements");
    }
    for (const auto& entry : entries) {
        if (entry["datapoints"].size() != pointsPerId) {
            throw std::runtime_error("answered " + std::to_string(entry["datapoints"].size()) + " points, not " +
                                     std::to_string(pointsPerId));
        }
    }
}

// The figures of the closing table by row; a leading key orders the rows.
std::map<std::string, std::string>& Table()
{
    static std::map<std::string, std::string> table;
    return table;
}

std::string Format(const char* format, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// The store, the opens of one traced query, and the service that every case asks.
class Bench {
public:
    Bench()
    {
        WriteFiles(store, "week", MANY, 300, WEEK_START - DAY, WEEK_END + DAY);
        WriteFiles(store, "wide", MANY, 60, WIDE_FIRST_ROW_END, WIDE_END + HOUR);
        WriteFiles(store, "year", FEW, 60, RECENT_END + HOUR - 365 * DAY, RECENT_END + HOUR);
        WriteFiles(store, "days", FEW, 60, RECENT_END + HOUR - 3 * DAY, RECENT_END + HOUR);
        RrdSpec total;
        total.measurementId = HOURLY_TOTAL;
        total.step = 3600;
        total.kind = nuvl::Testing::RrdKind::Integrated;
        total.samples = nuvl::Testing::MakeSamples(WEEK_START - 200 * DAY, WEEK_START, 3600,
                                                   [](std::time_t t) { return static_cast<double>(t / HOUR); });
        store.Write(total);
        for (const auto& [id, days] : {std::pair{YEAR_TOTAL, 365}, std::pair{DAYS_TOTAL, 3}}) {
            RrdSpec minutes;
            minutes.measurementId = id;
            minutes.step = 60;
            minutes.kind = nuvl::Testing::RrdKind::Integrated;
            minutes.samples = nuvl::Testing::MakeSamples(RECENT_END + HOUR - days * DAY, RECENT_END + HOUR, 60,
                                                         [](std::time_t t) { return static_cast<double>(t / MINUTE); });
            store.Write(minutes);
        }
        setenv("NUVL_MQTT_BROKER", "127.0.0.1:9", 1);  // nothing listens: the service goes on without
        setenv("NUVL_LOG_LEVEL", "3", 1);
        CountOpens();
    }

    Service& TheService()
    {
        if (!service) {
            service = std::make_unique<Service>();
        }
        return *service;
    }

    // A service that has answered nothing yet, of the binary given or the one measured.
    Service& FreshService(const std::string& binary = ServiceBinary())
    {
        service.reset();
        service = std::make_unique<Service>(binary);
        return *service;
    }

    // `rrdtool xport --json` of the same files, window and step, its output read to the end; seconds.
    // When expectedRows is given, throws unless the export holds that many rows.
    double Xport(const std::vector<std::string>& ids, std::time_t start, std::time_t end, unsigned long step,
                 std::optional<std::size_t> expectedRows)
    {
        // Without --maxrows the export would consolidate its rows down to 400.
        std::vector<std::string> args{"rrdtool", "xport", "--json", "--maxrows", "100000", "--start", std::to_string(start),
                                      "--end", std::to_string(end), "--step", std::to_string(step)};
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::string name = "v" + std::to_string(i);
            args.push_back("DEF:" + name + "=" + store.Directory() + "/" + ids[i] + ".rrd:value:AVERAGE");
            args.push_back("XPORT:" + name);
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        const auto begin = Clock::now();
        const pid_t pid = Spawn(args, fds[1]);
        close(fds[1]);
        std::string output;
        char buffer[65536];
        for (;;) {
            const ssize_t count = read(fds[0], buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            output.append(buffer, static_cast<std::size_t>(count));
        }
        close(fds[0]);
        const int code = WaitExit(pid);
        const double seconds = Seconds(Clock::now() - begin);
        if (code != 0) {
            throw std::runtime_error("rrdtool xport failed");
        }
        if (expectedRows) {
            const auto rows = nlohmann::json::parse(output)["data"].size();
            if (rows != *expectedRows) {
                throw std::runtime_error("rrdtool xport gave " + std::to_string(rows) + " rows");
            }
        }
        return seconds;
    }

private:
    // One query of 10 ids x 2016 points by a service under strace: how often each file is opened.
    void CountOpens()
    {
        const std::string trace = store.Root() + "/opens.trace";
        const std::vector<std::string> ids = Ids("week", FEW);
        try {
            Service traced(ServiceBinary(), trace);
            CheckReply(traced.Query(Request(ids, WEEK_START, WEEK_END)), ids.size(), 2016);
        } catch (const std::runtime_error& error) {
            Table()["4 opens of each file per query"] = std::string("not measured: ") + error.what();
            return;
        }
        std::ifstream in(trace);
        std::stringstream text;
        text << in.rdbuf();
        const std::string lines = text.str();
        std::size_t most = 0;
        std::size_t least = SIZE_MAX;
        for (const std::string& id : ids) {
            const std::string path = "/" + id + ".rrd\"";
            std::size_t opens = 0;
            for (auto at = lines.find(path); at != std::string::npos; at = lines.find(path, at + 1)) {
                ++opens;
            }
            most = std::max(most, opens);
            least = std::min(least, opens);
        }
        Table()["4 opens of each file per query"] =
            most == least ? std::to_string(most) : std::to_string(least) + " to " + std::to_string(most);
    }

    TempStore store;
    std::unique_ptr<Service> service;
};

Bench* TheBench(benchmark::State& state)
{
    static std::unique_ptr<Bench> bench;
    static std::string failure;
    if (!bench && failure.empty()) {
        try {
            bench = std::make_unique<Bench>();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (!bench) {
        state.SkipWithError(failure.c_str());
    }
    return bench.get();
}

struct Timings {
    std::string name;
    std::vector<double> seconds;
};

// The medians of two timings taken in turns and their ratio, as counters and in the table's row;
// nothing after a failure.
void Compare(benchmark::State& state, const std::string& row, const Timings& timed, const Timings& reference,
             const std::string& ratioName)
{
    if (state.error_occurred() || timed.seconds.empty() || timed.seconds.size() != reference.seconds.size()) {
        return;
    }
    const double ratio = Median(timed.seconds) / Median(reference.seconds);
    state.counters[timed.name] = Median(timed.seconds) * 1000;
    state.counters[reference.name] = Median(reference.seconds) * 1000;
    state.counters[ratioName] = ratio;
    Table()[row] = Format("%.2f", ratio);
}

struct Case {
    std::string row;  // the table's row for the ratio
    std::string group;
    int ids;
    std::time_t start;
    std::time_t end;
    std::time_t xportStart;  // the first row the service answers, minus one step
    unsigned long step;
    std::size_t points;  // per id
};

// The service and the export of the same rows take turns; the counters are their medians.
void Run(benchmark::State& state, const Case& c)
{
    Bench* bench = TheBench(state);
    if (bench == nullptr) {
        return;
    }
    const std::vector<std::string> ids = Ids(c.group, c.ids);
    const std::string request = Request(ids, c.start, c.end);
    std::vector<double> queries;
    std::vector<double> exports;
    for (auto _ : state) {
        try {
            const auto begin = Clock::now();
            const std::string reply = bench->TheService().Query(request);
            const double query = Seconds(Clock::now() - begin);
            state.SetIterationTime(query);
            if (queries.empty()) {
                CheckReply(reply, ids.size(), c.points);
            }
            queries.push_back(query);
            const bool first = exports.empty();
            exports.push_back(bench->Xport(ids, c.xportStart, c.end, c.step,
                                           first ? std::optional<std::size_t>(c.points) : std::nullopt));
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    Compare(state, c.row, {"service_ms", queries}, {"xport_ms", exports}, "vs_rrdtool_xport");
}

void BM_Continuous10x2016(benchmark::State& state)
{
    Run(state, {"1 10 ids x 2016 points, service / xport", "week", FEW, WEEK_START, WEEK_END, WEEK_START, 300, 2016});
}
BENCHMARK(BM_Continuous10x2016)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_Continuous100x2016(benchmark::State& state)
{
    Run(state, {"2 100 ids x 2016 points, service / xport", "week", MANY, WEEK_START, WEEK_END, WEEK_START, 300,
                2016});
}
BENCHMARK(BM_Continuous100x2016)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Continuous100x2500(benchmark::State& state)
{
    Run(state, {"3 100 ids x 2500 points, service / xport", "wide", MANY, WIDE_START, WIDE_END, WIDE_FIRST_SAMPLE,
                60, 2500});
}
BENCHMARK(BM_Continuous100x2500)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The same query asked at once after another and after a quiet second, taking turns: the service
// gives memory back once idle, and a page that asks every few seconds meets it so. The counters
// are medians per query: milliseconds, the service's milliseconds on a CPU, its page faults and
// its kernel milliseconds.
void RunQuiet(benchmark::State& state, const std::string& row, int count)
{
    Bench* bench = TheBench(state);
    if (bench == nullptr) {
        return;
    }
    const std::vector<std::string> ids = Ids("week", count);
    const std::string request = Request(ids, WEEK_START, WEEK_END);
    struct Taken {
        std::vector<double> ms;
        std::vector<double> faults;
        std::vector<double> kernelMs;
        std::vector<double> cpuMs;
    };
    Taken atOnce;
    Taken quiet;
    Service& service = bench->TheService();
    const auto ask = [&](Taken& taken) {
        const Costs before = ProcessCosts(service.Pid());
        const auto begin = Clock::now();
        const std::string reply = service.Query(request);
        const double seconds = Seconds(Clock::now() - begin);
        const Costs after = ProcessCosts(service.Pid());
        if (taken.ms.empty()) {
            CheckReply(reply, ids.size(), 2016);
        }
        taken.ms.push_back(seconds * 1000);
        taken.faults.push_back(after.faults - before.faults);
        taken.kernelMs.push_back((after.kernelSeconds - before.kernelSeconds) * 1000);
        taken.cpuMs.push_back((after.cpuSeconds - before.cpuSeconds) * 1000);
        return seconds;
    };
    for (auto _ : state) {
        try {
            // The first of two at once warms what the second uses.
            service.Query(request);
            ask(atOnce);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            state.SetIterationTime(ask(quiet));
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    if (state.error_occurred() || quiet.ms.empty()) {
        return;
    }
    state.counters["at_once_ms"] = Median(atOnce.ms);
    state.counters["quiet_ms"] = Median(quiet.ms);
    state.counters["at_once_faults"] = Median(atOnce.faults);
    state.counters["quiet_faults"] = Median(quiet.faults);
    state.counters["at_once_kernel_ms"] = Median(atOnce.kernelMs);
    state.counters["quiet_kernel_ms"] = Median(quiet.kernelMs);
    state.counters["at_once_cpu_ms"] = Median(atOnce.cpuMs);
    state.counters["quiet_cpu_ms"] = Median(quiet.cpuMs);
    Table()[row] = Format("%.1f", Median(atOnce.ms)) + " / " + Format("%.1f", Median(quiet.ms)) + " ms, " +
                   Format("%.1f", Median(atOnce.cpuMs)) + " / " + Format("%.1f", Median(quiet.cpuMs)) +
                   " ms of the service's threads on a CPU, " +
                   Format("%.0f", Median(atOnce.faults)) + " / " + Format("%.0f", Median(quiet.faults)) +
                   " faults, " + Format("%.0f", Median(atOnce.kernelMs)) + " / " +
                   Format("%.0f", Median(quiet.kernelMs)) + " kernel ms";
}

void BM_QuietSecond10x2016(benchmark::State& state)
{
    RunQuiet(state, "1b 10 ids x 2016 points, at once / after a quiet second", FEW);
}
BENCHMARK(BM_QuietSecond10x2016)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_QuietSecond100x2016(benchmark::State& state)
{
    RunQuiet(state, "2b 100 ids x 2016 points, at once / after a quiet second", MANY);
}
BENCHMARK(BM_QuietSecond100x2016)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

// The same 12-hour window of 10 ids from files holding a year of minutes and from files holding
// 3 days, taking turns; the time shown is the year's.
void BM_TwelveHoursOfAYearOfMinutes(benchmark::State& state)
{
    Bench* bench = TheBench(state);
    if (bench == nullptr) {
        return;
    }
    const std::string yearRequest = Request(Ids("year", FEW), RECENT_START, RECENT_END);
    const std::string daysRequest = Request(Ids("days", FEW), RECENT_START, RECENT_END);
    std::vector<double> years;
    std::vector<double> days;
    for (auto _ : state) {
        try {
            auto begin = Clock::now();
            const std::string yearReply = bench->TheService().Query(yearRequest);
            years.push_back(Seconds(Clock::now() - begin));
            state.SetIterationTime(years.back());
            begin = Clock::now();
            const std::string daysReply = bench->TheService().Query(daysRequest);
            days.push_back(Seconds(Clock::now() - begin));
            if (years.size() == 1) {
                CheckReply(yearReply, FEW, 720);
                CheckReply(daysReply, FEW, 720);
            }
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    Compare(state, "5 same 12 hours, a year of minutes / 3 days", {"year_ms", years}, {"three_days_ms", days},
            "year_vs_three_days");
}
BENCHMARK(BM_TwelveHoursOfAYearOfMinutes)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The resident memory of a service just started and idle, its peak during its first answer, of
// 100 x 2500 points (the peak is reset just before), and its resident memory 2 s after.
void BM_Memory100x2500(benchmark::State& state)
{
    Bench* bench = TheBench(state);
    if (bench == nullptr) {
        return;
    }
    const std::vector<std::string> ids = Ids("wide", MANY);
    const std::string request = Request(ids, WIDE_START, WIDE_END);
    for (auto _ : state) {
        try {
            state.PauseTiming();
            Service& service = bench->FreshService();
            // Let the start settle.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const long idle = StatusKib(service.Pid(), "VmRSS");
            std::ofstream("/proc/" + std::to_string(service.Pid()) + "/clear_refs") << "5";
            state.ResumeTiming();
            const std::string reply = service.Query(request);
            const long peak = StatusKib(service.Pid(), "VmHWM");
            state.PauseTiming();
            CheckReply(reply, ids.size(), 2500);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const long after = StatusKib(service.Pid(), "VmRSS");
            state.ResumeTiming();
            state.counters["idle_mib"] = Mib(idle);
            state.counters["peak_mib"] = Mib(peak);
            state.counters["after_2s_mib"] = Mib(after);
            Table()["7 idle at start, MiB"] = Format("%.1f", Mib(idle));
            Table()["6 peak during 100 x 2500, MiB"] = Format("%.1f", Mib(peak));
            Table()["6b resident 2 s after that answer, MiB"] = Format("%.1f", Mib(after));
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}
BENCHMARK(BM_Memory100x2500)->Iterations(1)->Unit(benchmark::kMillisecond);

// Peak and resident memory 2 s after 5 queries of 35 ids x 2016 points in a row, and their time,
// of fresh services with the block pool and without, taking turns; medians of the rounds.
void BM_BlockPoolOnOff(benchmark::State& state)
{
    Bench* bench = TheBench(state);
    if (bench == nullptr) {
        return;
    }
    constexpr int IDS = 35;
    constexpr int QUERIES = 5;
    const std::vector<std::string> ids = Ids("week", IDS);
    const std::string request = Request(ids, WEEK_START, WEEK_END);
    struct Figures {
        std::vector<double> peakMib;
        std::vector<double> afterMib;
        std::vector<double> ms;
    };
    Figures on;
    Figures off;
    const auto measure = [&](const std::string& binary, Figures& figures) {
        Service& service = bench->FreshService(binary);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::ofstream("/proc/" + std::to_string(service.Pid()) + "/clear_refs") << "5";
        const auto begin = Clock::now();
        for (int i = 0; i < QUERIES; ++i) {
            const std::string reply = service.Query(request);
            if (i == 0) {
                CheckReply(reply, ids.size(), 2016);
            }
        }
        figures.ms.push_back(Seconds(Clock::now() - begin) * 1000 / QUERIES);
        figures.peakMib.push_back(Mib(StatusKib(service.Pid(), "VmHWM")));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        figures.afterMib.push_back(Mib(StatusKib(service.Pid(), "VmRSS")));
    };
    for (auto _ : state) {
        try {
            measure(ServiceBinary(), on);
            measure(UnpooledBinary(), off);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    bench->FreshService();
    if (state.error_occurred() || on.ms.empty()) {
        return;
    }
    state.counters["on_peak_mib"] = Median(on.peakMib);
    state.counters["off_peak_mib"] = Median(off.peakMib);
    state.counters["on_after_2s_mib"] = Median(on.afterMib);
    state.counters["off_after_2s_mib"] = Median(off.afterMib);
    state.counters["on_ms"] = Median(on.ms);
    state.counters["off_ms"] = Median(off.ms);
    Table()["6c block pool on / off, 5 queries of 35 ids x 2016: peak MiB, MiB 2 s after, ms per query"] =
        Format("%.1f", Median(on.peakMib)) + " / " + Format("%.1f", Median(off.peakMib)) + ", " +
        Format("%.1f", Median(on.afterMib)) + " / " + Format("%.1f", Median(off.afterMib)) + ", " +
        Format("%.1f", Median(on.ms)) + " / " + Format("%.1f", Median(off.ms));
}
BENCHMARK(BM_BlockPoolOnOff)->Iterations(3)->Unit(benchmark::kMillisecond);

// One integrated "FullPeriod" answer of the hourly running total from 2000 to 2200 in Asia/Kolkata,
// whose days start on the half hour, between the hour rows: its time, the points it holds and the
// service's peak memory while it is given (the peak is reset just before).
void BM_FullPeriodTo2200(benchmark::State& state)
{
    Bench* bench = TheBench(state);
    if (bench == nullptr) {
        return;
    }
    const nlohmann::json parameters = {{"measurement_id", {HOURLY_TOTAL}}, {"start_date", "2000-01-01T00:00:00"},
                                       {"end_date", "2200-01-01T00:00:00"}, {"time_zone", "Asia/Kolkata"},
                                       {"interval", "FullPeriod"}};
    const std::string request =
        nuv::kelm::ipc::Client::MakeRequest("invoke", "bench", INTEGRATED, nullptr, parameters).dump();
    std::vector<double> times;
    long peak = 0;
    std::size_t points = 0;
    for (auto _ : state) {
        try {
            Service& service = bench->TheService();
            std::ofstream("/proc/" + std::to_string(service.Pid()) + "/clear_refs") << "5";
            const auto begin = Clock::now();
            const std::string reply = service.Query(request);
            times.push_back(Seconds(Clock::now() - begin));
            state.SetIterationTime(times.back());
            peak = std::max(peak, StatusKib(service.Pid(), "VmHWM"));
            points = nlohmann::json::parse(reply)["return"]["datapoints_per_measurement"][0]["datapoints"].size();
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    state.counters["ms"] = Median(times) * 1000;
    state.counters["peak_mib"] = Mib(peak);
    state.counters["points"] = static_cast<double>(points);
    Table()["8 FullPeriod 2000 to 2200, Kolkata, hourly total: ms / points / peak MiB"] =
        Format("%.1f", Median(times) * 1000) + " / " + std::to_string(points) + " / " + Format("%.1f", Mib(peak));
}
BENCHMARK(BM_FullPeriodTo2200)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Integrated "FullPeriod" answers in Europe/Paris from the year 185 (at the local mean time's
// offset of +00:09:21) to 2050, from a file holding a year of one-minute rows and from one holding
// 3 days, beside the last day alone from the year's file, taking turns: the time shown is the
// year's whole window. Each answer is one delta; its cost must follow the window, not the rows the
// file keeps.
void BM_FullPeriodFrom185(benchmark::State& state)
{
    Bench* bench = TheBench(state);
    if (bench == nullptr) {
        return;
    }
    auto request = [](const std::string& id, const std::string& start, const std::string& end) {
        const nlohmann::json parameters = {{"measurement_id", {id}}, {"start_date", start}, {"end_date", end},
                                           {"time_zone", "Europe/Paris"}, {"interval", "FullPeriod"}};
        return nuv::kelm::ipc::Client::MakeRequest("invoke", "bench", INTEGRATED, nullptr, parameters).dump();
    };
    const std::string lastDay = Text(RECENT_END - DAY);
    const std::string requests[] = {request(YEAR_TOTAL, "0185-01-01T00:00:00", "2050-01-01T00:00:00"),
                                    request(DAYS_TOTAL, "0185-01-01T00:00:00", "2050-01-01T00:00:00"),
                                    request(YEAR_TOTAL, lastDay, Text(RECENT_END))};
    std::vector<double> times[3];
    for (auto _ : state) {
        try {
            for (int i = 0; i < 3; ++i) {
                const auto begin = Clock::now();
                const std::string reply = bench->TheService().Query(requests[i]);
                times[i].push_back(Seconds(Clock::now() - begin));
                if (times[i].size() == 1) {
                    CheckReply(reply, 1, 1);
                }
            }
            state.SetIterationTime(times[0].back());
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    if (state.error_occurred()) {
        return;
    }
    const double year = Median(times[0]) * 1000;
    const double days = Median(times[1]) * 1000;
    const double day = Median(times[2]) * 1000;
    state.counters["year_ms"] = year;
    state.counters["three_days_ms"] = days;
    state.counters["last_day_ms"] = day;
    Table()["9 FullPeriod 185 to 2050, Paris: a year of minutes / 3 days of minutes / the last day alone, ms"] =
        Format("%.2f", year) + " / " + Format("%.2f", days) + " / " + Format("%.2f", day);
}
BENCHMARK(BM_FullPeriodFrom185)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void PrintTable()
{
    if (Table().empty()) {
        return;
    }
    std::printf("\n| figure | measured |\n|---|---|\n");
    for (const auto& [row, value] : Table()) {
        // The leading key orders the rows only.
        std::printf("| %s | %s |\n", row.substr(row.find(' ') + 1).c_str(), value.c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTable();
    return 0;
}
