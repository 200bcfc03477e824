/*
 * Creates RRD files through librrd in a temporary directory tree. A TempStore makes the directory
 * and points NUVL_ROOT at it; WriteRrdFile then turns a spec into librrd's definition strings,
 * creates the file and hands the samples to UpdateRrdFile, which can also extend a file later.
 * When librrd refuses a call, its message travels in the exception. Paths inside a TempStore are
 * good only while that object lives.
 */
#include "rrd_fixture.h"

#include <rrd.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace nuvl::Testing {

namespace {

std::string RrdError(const std::string& what)
{
    // The message belongs to librrd, so it is copied into text before the error is cleared.
    const char* message = rrd_get_error();
    std::string text = what + ": " + (message != nullptr ? message : "unknown librrd error");
    rrd_clear_error();
    return text;
}

// A fresh directory holding an empty store.
std::string MakeRoot(const std::string& storeDirectory)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvl-store-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern is the real path from here on.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // storeDirectory starts with a slash, so it is appended as text; path's / operator would drop
    // the root.
    std::filesystem::create_directories(pattern + storeDirectory);
    return pattern;
}

std::string FormatValue(double value)
{
    if (std::isnan(value)) {
        return "U";
    }
    char buffer[64];
    // 17 significant digits bring a double back unchanged.
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

}  // namespace

void UpdateRrdFile(const std::string& path, const std::vector<RrdSample>& samples)
{
    // 4500 samples make calls of 2000, 2000 and 500. If one fails, the earlier batches stay in the
    // file.
    constexpr std::size_t BATCH = 2000;
    for (std::size_t begin = 0; begin < samples.size(); begin += BATCH) {
        const std::size_t end = std::min(samples.size(), begin + BATCH);
        std::vector<std::string> updates;
        updates.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            updates.push_back(std::to_string(samples[i].time) + ":" + FormatValue(samples[i].value));
        }
        // These pointers reach into updates, so they are taken once it has stopped growing.
        std::vector<const char*> args;
        for (const std::string& u : updates) {
            args.push_back(u.c_str());
        }
        if (rrd_update_r(path.c_str(), nullptr, static_cast<int>(args.size()), args.data()) != 0) {
            throw std::runtime_error(RrdError("rrd_update_r " + path));
        }
    }
}

std::string WriteRrdFile(const std::string& directory, const RrdSpec& rrdFile)
{
    const std::string path = directory + "/" + rrdFile.measurementId + ".rrd";
    const auto step = static_cast<std::time_t>(rrdFile.step);
    const std::time_t first = rrdFile.samples.empty() ? std::time(nullptr) : rrdFile.samples.front().time;
    const std::time_t last = rrdFile.samples.empty() ? first : rrdFile.samples.back().time;

    unsigned long baseRows = rrdFile.baseRows;
    if (baseRows == 0) {
        // Samples at 600, 900 and 1200 with step 300 give 2 + 10 = 12 rows; no samples give 10.
        // The step must not be 0.
        baseRows = static_cast<unsigned long>((last - first) / step) + 10;
    }
    const char* cf = rrdFile.kind == RrdKind::Continuous ? "AVERAGE" : "LAST";
    const unsigned long heartbeat = rrdFile.heartbeat != 0 ? rrdFile.heartbeat : rrdFile.step;
    std::vector<std::string> definitions;
    // The defaults give DS:value:GAUGE:300:U:U, where U:U sets no minimum or maximum.
    definitions.push_back("DS:" + rrdFile.dataSourceName + ":" + rrdFile.dataSourceType + ":" +
                          std::to_string(heartbeat) + ":U:U");
    if (!rrdFile.archives.empty()) {
        definitions.insert(definitions.end(), rrdFile.archives.begin(), rrdFile.archives.end());
    } else {
        definitions.push_back(std::string("RRA:") + cf + ":0.5:1:" + std::to_string(baseRows));
        for (const RrdArchive& archive : rrdFile.coarser) {
            definitions.push_back(std::string("RRA:") + cf + ":0.5:" + std::to_string(archive.stepsPerRow) + ":" +
                                  std::to_string(archive.rows));
        }
    }
    std::vector<const char*> argv;
    for (const std::string& d : definitions) {
        argv.push_back(d.c_str());
    }
    rrd_clear_error();
    // The file starts one step before the first sample, since librrd refuses an update no later
    // than the last one.
    if (rrd_create_r(path.c_str(), rrdFile.step, first - step, static_cast<int>(argv.size()), argv.data()) != 0) {
        throw std::runtime_error(RrdError("rrd_create_r " + path));
    }

    UpdateRrdFile(path, rrdFile.samples);
    return path;
}

const std::string& TempStore::PlatformDirectory()
{
    static const std::string directory = "/var/time-series";
    return directory;
}

// root is declared before rootVariable, so the path is complete when the variable takes it.
TempStore::TempStore() : root(MakeRoot(PlatformDirectory())), rootVariable("NUVL_ROOT", root) {}

TempStore::~TempStore()
{
    // The error_code overloads keep a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    // Restore permissions that a test may have taken away, so that removal succeeds.
    std::filesystem::permissions(Directory(), std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root, ignored);
}

std::string TempStore::WriteRaw(const std::string& name, const std::string& bytes) const
{
    const std::string path = Directory() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

}  // namespace nuvl::Testing
