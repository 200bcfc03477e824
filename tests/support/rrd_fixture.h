#pragma once
// Real RRD files for tests: a temporary NUVL_ROOT holding a store at var/time-series, and files
// written through librrd exactly as the service finds them on a device.
#include <cmath>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace nuvl::Testing {

enum class RrdKind {
    Continuous,  // AVERAGE archives of the value
    Integrated,  // LAST archives of the running total
};

// A coarser archive: one row per stepsPerRow base steps, rows rows long.
struct RrdArchive {
    unsigned long stepsPerRow = 1;
    unsigned long rows = 0;
};

struct RrdSample {
    std::time_t time;  // the value holds for (time - step, time]; use multiples of the step
    double value;      // NaN writes an unknown value
};

struct RrdSpec {
    std::string measurementId;              // file <measurementId>.rrd
    unsigned long step = 300;               // base step in seconds
    RrdKind kind = RrdKind::Continuous;
    // Base archive rows; 0 makes it just long enough for the samples (plus a little).
    unsigned long baseRows = 0;
    std::vector<RrdArchive> coarser;        // archives after the base one
    std::vector<RrdSample> samples;         // in increasing time order
    std::string dataSourceName = "value";
    std::string dataSourceType = "GAUGE";
    // When not empty, the file's archives as rrdtool's "RRA:CF:XFF:STEPS:ROWS" definitions, in
    // this order, in place of the kind's base and coarser archives.
    std::vector<std::string> archives;
    // Seconds without an update after which the value is unknown; 0 means one step, so a
    // missing sample is a gap.
    unsigned long heartbeat = 0;
};

// Writes updates ("time:value") to the file through librrd, as a device does.
void UpdateRrdFile(const std::string& path, const std::vector<RrdSample>& samples);

// Writes rrdFile's file into directory (which must exist) and returns its path. Throws
// std::runtime_error with librrd's message when librrd refuses.
std::string WriteRrdFile(const std::string& directory, const RrdSpec& rrdFile);

// Samples every step from first (inclusive) to last (exclusive), value(t) for each.
template <typename F>
std::vector<RrdSample> MakeSamples(std::time_t first, std::time_t last, unsigned long step, F value)
{
    std::vector<RrdSample> samples;
    for (std::time_t t = first; t < last; t += static_cast<std::time_t>(step)) {
        samples.push_back({t, value(t)});
    }
    return samples;
}

// A temporary NUVL_ROOT (set for the object's life, then restored) with an empty store at
// $NUVL_ROOT/var/time-series; everything is removed on destruction.
class TempStore {
public:
    TempStore();
    ~TempStore();
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    const std::string& Root() const { return root; }
    // The store as the platform names it ("/var/time-series") and as it lies on disk.
    static const std::string& PlatformDirectory();
    std::string Directory() const { return root + PlatformDirectory(); }
    std::string Write(const RrdSpec& rrdFile) const { return WriteRrdFile(Directory(), rrdFile); }
    // Writes raw bytes (a corrupt file, a stray entry) into the store.
    std::string WriteRaw(const std::string& name, const std::string& bytes) const;

private:
    std::string root;
    ScopedVariable rootVariable;
};

}  // namespace nuvl::Testing
