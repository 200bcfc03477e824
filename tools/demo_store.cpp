// Writes a demonstration store: a few devices with months of continuous and integrated
// measurements up to now, at several sampling periods, with a few gaps.
#include <rrd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr long HISTORY_DAYS = 120;

// The integrated flag decides both how samples are made (running total or momentary value) and how
// the archives consolidate them.
struct Measurement {
    const char* shortId;
    bool integrated;
};

// Continuous: currents, voltage, power, frequency, temperature, power factor ("562").
// Integrated: active and reactive energy and an apparent-energy index ("859").
const Measurement MEASUREMENTS[] = {
    {"IA", false}, {"VAN", false}, {"W", false},    {"Hz", false},  {"TMP", false},
    {"562", false}, {"WHr", true}, {"VARHr", true}, {"859", true},
};

struct Device {
    const char* root;  // up to and including the third "."
    // Seconds between samples. It has to divide 3600 and 86400 evenly, or the hourly and daily
    // rows computed in Write would not span whole hours and days.
    unsigned long step;
    double load;  // mean active power in W
};

const Device DEVICES[] = {
    {"site1.gw01.meter07.", 300, 12000},  {"site1.gw01.meter08.", 600, 4500},
    {"site1.gw02.meter01.", 900, 30000},  {"site2.gw01.meter01.", 3600, 800},
    {"site2.gw01.meter02.", 60, 2200},
};

// Weekends draw less and demand drifts over the weeks, so that daily and monthly totals differ.
double Demand(long t)
{
    const long weekday = (t / 86400 + 4) % 7;  // 1970-01-01 was a Thursday; 0 is Sunday
    const double week = (weekday == 0 || weekday == 6) ? 0.7 : 1.0;
    // A swing of 10% either way over 29 days.
    return week * (1.0 + 0.1 * std::sin(2 * M_PI * double(t) / (29.0 * 86400)));
}

double Continuous(const std::string& shortId, double load, long t)
{
    // The phase shift puts the minimum, -1, at midnight UTC and the maximum, +1, at noon.
    const double day = std::sin(2 * M_PI * double(t % 86400) / 86400.0 - M_PI / 2);
    const double wobble = std::sin(double(t) / 3777.0) * 0.05;
    const double power = load * Demand(t) * (1.0 + 0.4 * day + wobble);
    // Power spread over three phases of 230 V: 12000 W gives about 17.4 A.
    if (shortId == "IA") return power / (3 * 230.0);
    if (shortId == "VAN") return 230.0 + 3 * std::sin(double(t) / 5000.0);
    if (shortId == "W") return power;
    if (shortId == "Hz") return 50.0 + 0.04 * std::sin(double(t) / 900.0);
    if (shortId == "TMP") return 18.0 + 6 * day + std::sin(double(t) / 200000.0);
    // Whatever is not named above, here "562", gets a value between 0.87 and 0.97.
    return 0.92 + 0.05 * std::sin(double(t) / 7000.0);
}

double Increment(const std::string& shortId, double load, long t, unsigned long step)
{
    const double day = std::sin(2 * M_PI * double(t % 86400) / 86400.0 - M_PI / 2);
    // Power times hours: a load of 12000 with a step of 300 adds 1000 before the demand and day
    // factors.
    const double energy = load * Demand(t) * (1.0 + 0.4 * day) * double(step) / 3600.0;
    if (shortId == "WHr") return energy;
    if (shortId == "VARHr") return energy * 0.35;
    return energy * 1.07;
}

bool Write(const std::string& directory, const Device& device, const Measurement& measurement, long now)
{
    const std::string id = std::string(device.root) + measurement.shortId;
    const std::string path = directory + "/" + id + ".rrd";
    const long step = static_cast<long>(device.step);
    // Rounded down to a multiple of the step, so samples fall on step boundaries: 1000 with a step
    // of 300 becomes 900.
    const long last = now - now % step;
    const long first = last - HISTORY_DAYS * 86400;
    // A total is represented by its final reading in a period; averaging would blend readings of a
    // rising index.
    const char* cf = measurement.integrated ? "LAST" : "AVERAGE";
    // The heartbeat of two steps tolerates one late sample before the value turns unknown. The
    // first archive holds 31 days unconsolidated, 8928 rows at a step of 300.
    std::vector<std::string> definitions = {
        "DS:value:GAUGE:" + std::to_string(2 * step) + ":U:U",
        std::string("RRA:") + cf + ":0.5:1:" + std::to_string(31 * 86400 / step),
    };
    // At a step of 3600 the first archive is hourly already. Otherwise a row joins 3600 / step
    // samples, 12 at a step of 300, and 400 days are kept.
    if (step < 3600) {
        definitions.push_back(std::string("RRA:") + cf + ":0.5:" + std::to_string(3600 / step) + ":" +
                              std::to_string(400 * 24));
    }
    definitions.push_back(std::string("RRA:") + cf + ":0.5:" + std::to_string(86400 / step) + ":1830");
    // These pointers borrow from the strings in definitions, which must stay unchanged until the
    // create call returns.
    std::vector<const char*> argv;
    for (const std::string& d : definitions) argv.push_back(d.c_str());
    rrd_clear_error();
    // RRD accepts only updates later than the start time, so it lies one step before the first
    // sample.
    if (rrd_create_r(path.c_str(), device.step, first - step, static_cast<int>(argv.size()), argv.data()) != 0) {
        std::fprintf(stderr, "demo_store: %s: %s\n", path.c_str(), rrd_get_error());
        return false;
    }
    // A few outages of the device: no value for a while.
    const long gapOne = first + 20 * 86400 + 3 * 3600;
    // Counted back from the newest sample, this gap falls within the 31 days kept at full
    // resolution; the first gap is older than that.
    const long gapTwo = last - 9 * 86400 + 11 * 3600;
    double total = 1000.0 * device.load / 100;
    std::vector<std::string> updates;
    constexpr std::size_t BATCH = 4096;
    for (long t = first; t <= last; t += step) {
        const bool missing = (t >= gapOne && t < gapOne + 5 * 3600) || (t >= gapTwo && t < gapTwo + 2 * 3600);
        char value[64];
        if (missing) {
            // "U" is RRD's mark for an unknown value. The total does not advance meanwhile, so an
            // index resumes from its reading before the gap.
            std::snprintf(value, sizeof value, "U");
        } else if (measurement.integrated) {
            total += Increment(measurement.shortId, device.load, t, device.step);
            std::snprintf(value, sizeof value, "%.3f", total);
        } else {
            std::snprintf(value, sizeof value, "%.4f", Continuous(measurement.shortId, device.load, t));
        }
        updates.push_back(std::to_string(t) + ":" + value);
        // The second condition flushes the last, partly filled batch: at a step of 3600 the 2881
        // samples go out in one call.
        if (updates.size() == BATCH || t + step > last) {
            // Built once the batch is complete, since growing or clearing updates would invalidate
            // the pointers.
            std::vector<const char*> args;
            for (const std::string& u : updates) args.push_back(u.c_str());
            if (rrd_update_r(path.c_str(), nullptr, static_cast<int>(args.size()), args.data()) != 0) {
                std::fprintf(stderr, "demo_store: %s: %s\n", path.c_str(), rrd_get_error());
                return false;
            }
            updates.clear();
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_store <store-directory>\n");
        return 2;
    }
    const std::string directory = argv[1];
    // With an error code the call reports failure without throwing, and a directory that exists
    // already is no error.
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        std::fprintf(stderr, "demo_store: %s: %s\n", directory.c_str(), error.message().c_str());
        return 1;
    }
    // Read once, so that every file ends at the same moment, apart from rounding to its own step.
    const long now = static_cast<long>(std::time(nullptr));
    int files = 0;
    for (const Device& device : DEVICES) {
        for (const Measurement& measurement : MEASUREMENTS) {
            // The first failure ends the run; files written before it stay in place.
            if (!Write(directory, device, measurement, now)) {
                return 1;
            }
            ++files;
        }
    }
    std::printf("demo_store: %d measurements of %zu devices in %s\n", files, std::size(DEVICES), directory.c_str());
    return 0;
}
