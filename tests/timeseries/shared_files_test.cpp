// Files that other programs write while the store reads them, and files in the shapes rrdtool
// leaves them: archives in any order, gaps at an archive's old end, files resized, restored or
// copied over, updated in place by a running rrdtool, values no answer can carry. Expected values
// come from the samples written, through rrdtool's own rule for a consolidated row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rrd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/descriptors.h"
#include "core/status.h"
#include "support/expected_series.h"
#include "support/log_capture.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"
#include "support/time_window.h"
#include "timeseries/rrd_database.h"

namespace {

namespace ts = nuvl::TimeSeriesDatabase;
namespace Code = nuv::kelm::Code;
using nuvl::Testing::FileSpec;
using nuvl::Testing::NaN;
using nuvl::Testing::RrdKind;
using nuvl::Testing::RrdSample;
using nuvl::Testing::RrdSpec;
using nuvl::Testing::Window;
using ts::Consolidation;

constexpr std::int64_t MINUTE = 60;
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 24 * HOUR;
// 2026-01-01T00:00:00Z; every file of these tests lies in the past.
constexpr std::int64_t JAN_01 = 1767225600;

// One archive as rrdtool's definition gives it.
struct Archive {
    std::string cf;
    std::int64_t steps;
    std::int64_t rows;
};

std::vector<std::string> Definitions(const std::vector<Archive>& archives)
{
    std::vector<std::string> definitions;
    for (const Archive& a : archives) {
        definitions.push_back("RRA:" + a.cf + ":0.5:" + std::to_string(a.steps) + ":" + std::to_string(a.rows));
    }
    return definitions;
}

// The first stored sample of a consolidation by rrdtool's rule: a row of steps base rows is known
// when at most half of them are unknown; the archive keeps its rows up to the one that holds the
// last update. An averaged row's value holds from its start, a running total at its end.
double ExpectedFirst(const std::vector<RrdSample>& samples, std::int64_t step, const std::vector<Archive>& archives,
                     const std::string& cf)
{
    const std::int64_t last = samples.back().time;
    double first = NaN;
    for (const Archive& a : archives) {
        if (a.cf != cf) {
            continue;
        }
        const std::int64_t rowStep = step * a.steps;
        const std::int64_t newest = nuvl::Testing::FloorToStep(last, rowStep);
        for (std::int64_t end = newest - (a.rows - 1) * rowStep; end <= newest; end += rowStep) {
            std::int64_t known = 0;
            for (std::int64_t t = end - rowStep + step; t <= end; t += step) {
                known += std::isnan(nuvl::Testing::ValueAt(samples, t)) ? 0 : 1;
            }
            if (2 * known >= a.steps && known > 0) {
                const double here = static_cast<double>(cf == "AVERAGE" ? end - rowStep : end);
                first = std::isnan(first) ? here : std::min(first, here);
                break;
            }
        }
    }
    return first;
}

// Runs a shell command in the store's folder; rrdtool's resize writes its result there.
void Shell(const std::string& directory, const std::string& command)
{
    const std::string line = "cd '" + directory + "' && " + command + " >/dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

class SharedFiles : public ::testing::Test, protected nuvl::Testing::StoreDatabase {
protected:
    // The first stored sample as a fresh store finds it, and as this long-lived one does.
    void ExpectFirst(const std::string& id, Consolidation consolidation, double expected)
    {
        long long remembered = 0;
        long long fresh = 0;
        ASSERT_EQ(Source(database, id)->GetFirstTimestamp(consolidation, remembered), 0);
        nuvl::TimeSeriesDatabase::Rrd::Database other(nuvl::Testing::TempStore::PlatformDirectory(), fileSystem,
                                                      redisClient, rrdClient);
        ASSERT_EQ(Source(other, id)->GetFirstTimestamp(consolidation, fresh), 0);
        EXPECT_EQ(fresh, static_cast<long long>(expected));
        EXPECT_EQ(remembered, fresh) << "a remembered first sample differs from a fresh search";
    }
};

TEST_F(SharedFiles, TheFirstSampleComesFromEveryArchiveOfTheNeededConsolidationInAnyOrder)
{
    // A running total (+1 every five minutes, 20 days) and an average with a gap at the old end of
    // its finest archive: 17 days of minutes, a two-day outage, three hours.
    std::vector<RrdSample> totals;
    double total = 0;
    for (std::int64_t t = JAN_01 + 300; t <= JAN_01 + 20 * DAY; t += 300) {
        totals.push_back({t, total += 1});
    }
    std::vector<RrdSample> outage;
    for (std::int64_t t = JAN_01 + MINUTE; t <= JAN_01 + 19 * DAY + 3 * HOUR; t += MINUTE) {
        outage.push_back({t, t <= JAN_01 + 17 * DAY || t > JAN_01 + 19 * DAY ? double(t % 997) : NaN});
    }
    struct Case {
        const char* name;
        const std::vector<RrdSample>* samples;
        std::int64_t step;
        std::vector<Archive> archives;
    };
    const std::vector<Case> cases = {
        {"average first", &totals, 300, {{"AVERAGE", 1, 288}, {"LAST", 1, 2016}, {"LAST", 12, 1000}}},
        {"last only", &totals, 300, {{"LAST", 1, 2016}, {"LAST", 12, 1000}}},
        {"min first", &totals, 300, {{"MIN", 1, 8000}, {"LAST", 1, 288}, {"LAST", 12, 1000}}},
        {"min last", &totals, 300, {{"LAST", 1, 288}, {"LAST", 12, 1000}, {"MIN", 1, 8000}}},
        {"last before average", &totals, 300, {{"LAST", 1, 8000}, {"AVERAGE", 1, 2016}, {"AVERAGE", 12, 1000}}},
        {"coarse before fine", &totals, 300, {{"LAST", 12, 1000}, {"AVERAGE", 288, 30}, {"LAST", 1, 288}}},
        {"gap at the old end", &outage, 60, {{"AVERAGE", 1, 1440}, {"AVERAGE", 60, 720}, {"AVERAGE", 1440, 400}}},
        {"gap, no coarser row", &outage, 60, {{"AVERAGE", 1, 1440}, {"AVERAGE", 60, 48}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RrdSpec rrdFile = FileSpec("site1.gw01.order" + std::to_string(n++) + ".WHr", c.step, RrdKind::Integrated);
        rrdFile.archives = Definitions(c.archives);
        rrdFile.samples = *c.samples;
        store.Write(rrdFile);
        for (const char* cf : {"AVERAGE", "LAST"}) {
            const double expected = ExpectedFirst(*c.samples, c.step, c.archives, cf);
            if (!std::isnan(expected)) {
                SCOPED_TRACE(cf);
                ExpectFirst(rrdFile.measurementId, cf == std::string("AVERAGE") ? Consolidation::AVERAGE
                                                                                : Consolidation::LAST,
                            expected);
            }
        }
    }
}

TEST_F(SharedFiles, ARememberedFirstSampleIsWhatAFreshSearchFindsAfterAnyChangeOfTheFile)
{
    // Minutes for a day and hours for a month; a 90-minute gap that updates move to the minute
    // archive's old end and past it; then the file is resized, restored and copied over.
    const std::string id = "site1.gw01.meter07.W";
    const std::vector<Archive> archives = {{"AVERAGE", 1, 1440}, {"AVERAGE", 60, 720}};
    RrdSpec rrdFile = FileSpec(id, 60, RrdKind::Continuous);
    rrdFile.archives = Definitions(archives);
    const auto value = [](std::int64_t t) {
        return t > JAN_01 + 3 * DAY + 30 * MINUTE && t <= JAN_01 + 3 * DAY + 120 * MINUTE ? NaN : double(t % 991);
    };
    rrdFile.samples = nuvl::Testing::MakeSamples(JAN_01 + MINUTE, JAN_01 + 3 * DAY + 12 * HOUR, 60, value);
    const std::string path = store.Write(rrdFile);
    std::vector<RrdSample> written = rrdFile.samples;
    const auto expect = [&](const std::vector<Archive>& now) {
        ExpectFirst(id, Consolidation::AVERAGE, ExpectedFirst(written, 60, now, "AVERAGE"));
    };
    expect(archives);
    // Updates move the gap across the old end of the minute archive, an hour at a time.
    for (std::int64_t hour = 0; hour < 16; ++hour) {
        SCOPED_TRACE(hour);
        const std::int64_t from = written.back().time + 60;
        const auto more = nuvl::Testing::MakeSamples(from, from + HOUR, 60, value);
        nuvl::Testing::UpdateRrdFile(path, more);
        written.insert(written.end(), more.begin(), more.end());
        expect(archives);
    }
    // Unknown rows at the old end of the hour archive, after a resize moved into place.
    Shell(store.Directory(), "rrdtool resize " + id + ".rrd 1 GROW 100 && mv resize.rrd " + id + ".rrd");
    expect({{"AVERAGE", 1, 1440}, {"AVERAGE", 60, 820}});
    // A file of one archive restored over this one in place, then a copy of the original over it.
    RrdSpec small = rrdFile;
    small.measurementId = "site1.gw01.small.W";
    small.archives = Definitions({{"AVERAGE", 1, 600}});
    small.samples.assign(written.end() - 300, written.end());
    store.Write(small);
    const std::string original = store.Directory() + "/original.rrd.keep";
    std::filesystem::copy_file(path, original);
    Shell(store.Directory(), "rrdtool dump " + small.measurementId + ".rrd > dump.xml && rrdtool restore -f dump.xml " +
                                 id + ".rrd");
    std::vector<RrdSample> kept = written;
    written = small.samples;
    expect({{"AVERAGE", 1, 600}});
    std::filesystem::copy_file(original, path, std::filesystem::copy_options::overwrite_existing);
    written = kept;
    expect({{"AVERAGE", 1, 1440}, {"AVERAGE", 60, 820}});
}

ino_t Inode(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

bool KeepsBirthTime(const std::string& path)
{
    struct statx status {};
    return ::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &status) == 0 && (status.stx_mask & STATX_BTIME) != 0;
}

TEST_F(SharedFiles, AFileWrittenOverByOneOfTheSameTemplateAnswersAsAfterARestart)
{
    // Files copied from one template line up row for row: a copy of one over the other, or a new
    // file that gets the old one's inode number back, has the shape, the last update and the row
    // pointers that updates would have given. The later file holds values from 84:00; the older
    // one from midnight, or only for 20 minutes then: further back than the store reads again,
    // and too few for an hour row. Then the older one takes the later one's place.
    constexpr std::int64_t LATER = JAN_01 + 84 * HOUR;
    constexpr std::int64_t LAST = LATER + 500 * MINUTE;
    RrdSpec empty = FileSpec("site1.gw01.template.W", 60, RrdKind::Continuous);
    empty.archives = Definitions({{"AVERAGE", 1, 8000}, {"AVERAGE", 60, 720}});
    empty.samples = {{JAN_01, NaN}};
    const std::string original = store.Write(empty);
    const auto rows = [](std::int64_t after, std::int64_t until) {
        return nuvl::Testing::MakeSamples(after + MINUTE, until + MINUTE, 60, [](std::time_t t) { return double(t % 991); });
    };
    const auto copy = [&](const std::string& id) {
        const std::string path = store.Directory() + "/" + id + ".rrd";
        std::filesystem::copy_file(original, path);
        return path;
    };
    // Files the store opens, so that it closes the one asked for before them.
    std::vector<std::string> others;
    for (long i = 0; i <= nuvl::Descriptors::STORE_OPEN_FILES; ++i) {
        others.push_back("site1.gw01.other" + std::to_string(i) + ".W");
        copy(others.back());
    }
    struct Case {
        const char* name;
        std::int64_t until;        // the older file's values from midnight
        std::int64_t moreUpdates;  // of the older file after the store searched the later one
        bool anew;                 // the later file deleted and the older one copied to its name
    };
    const std::vector<Case> cases = {
        {"copied in place at the same last update", LATER, 0, false},
        {"copied in place after more updates", LATER, 10 * MINUTE, false},
        {"deleted and made anew", LATER, 10 * MINUTE, true},
        {"deleted and made anew, values only far back", JAN_01 + 20 * MINUTE, 10 * MINUTE, true},
    };
    std::vector<std::string> later;
    std::vector<std::string> older;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        later.push_back("site1.gw01.later" + std::to_string(i) + ".W");
        older.push_back("site1.gw01.older" + std::to_string(i) + ".W");
        nuvl::Testing::UpdateRrdFile(copy(later[i]), rows(LATER, LAST));
        const std::string path = copy(older[i]);
        nuvl::Testing::UpdateRrdFile(path, rows(JAN_01, cases[i].until));
        nuvl::Testing::UpdateRrdFile(path, rows(LATER, LAST));
    }
    // Until its change time lies well behind the clock, a file is read again whatever the time
    // says; past that, only what the copies change can make the store look.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = store.Directory() + "/" + later[i] + ".rrd";
        const std::string source = store.Directory() + "/" + older[i] + ".rrd";
        ExpectFirst(later[i], Consolidation::AVERAGE, LATER);
        nuvl::Testing::UpdateRrdFile(source, rows(LAST, LAST + c.moreUpdates));
        const ino_t inode = Inode(path);
        if (c.anew) {
            for (const std::string& id : others) {
                Source(database, id);
            }
            ASSERT_TRUE(std::filesystem::remove(path));
            std::filesystem::copy_file(source, path);
        } else {
            std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
            ASSERT_EQ(Inode(path), inode) << "a copy over the file that did not keep its inode";
        }
        const bool reused = Inode(path) == inode;
        SCOPED_TRACE(reused ? "the same inode number" : "another inode number");
        if (reused && c.until != LATER && !KeepsBirthTime(path)) {
            // Only a birth time tells this file from one that was updated.
            continue;
        }
        ExpectFirst(later[i], Consolidation::AVERAGE, JAN_01);
        const std::int64_t last = LAST + c.moreUpdates;
        nuvl::Testing::UpdateRrdFile(path, rows(last, last + 30 * MINUTE));
        ExpectFirst(later[i], Consolidation::AVERAGE, JAN_01);
    }
}

TEST_F(SharedFiles, InfinitiesAreUnknownValues)
{
    // A GAUGE update beyond what a row can hold once multiplied by its seconds is stored as an
    // infinity; no answer can carry one.
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.W", 300, RrdKind::Continuous);
    rrdFile.samples = nuvl::Testing::MakeSamples(JAN_01 + 300, JAN_01 + DAY + 300, 300, [](std::time_t t) {
        return t == JAN_01 + HOUR ? 1.5e308 : t == JAN_01 + 2 * HOUR ? -1.5e308 : 7.0;
    });
    store.Write(rrdFile);
    std::vector<ts::DataPoint> points;
    ASSERT_EQ(Source(database, rrdFile.measurementId)->FetchAverage(Window(JAN_01, JAN_01 + DAY), ts::FIVE_MINUTES,
                                                                    points),
              0);
    ASSERT_EQ(points.size(), 288u);
    for (const ts::DataPoint& point : points) {
        SCOPED_TRACE(point.timestamp.seconds);
        const bool infinite = point.timestamp.seconds == JAN_01 + HOUR - 300 ||
                              point.timestamp.seconds == JAN_01 + 2 * HOUR - 300;
        EXPECT_EQ(point.good, !infinite);
        EXPECT_EQ(std::isnan(point.value), infinite) << point.value;
    }
    // Nor is an infinity a first stored sample.
    RrdSpec leading = rrdFile;
    leading.measurementId = "site1.gw01.meter07.VAN";
    leading.samples.front().value = 1.5e308;
    store.Write(leading);
    ExpectFirst(leading.measurementId, Consolidation::AVERAGE, JAN_01 + 300);
}

TEST_F(SharedFiles, AFileOfRatesIsRefusedByName)
{
    nuvl::Testing::LogCapture log;
    int n = 0;
    for (const char* type : {"COUNTER", "DERIVE", "ABSOLUTE", "DCOUNTER", "DDERIVE"}) {
        SCOPED_TRACE(type);
        for (RrdKind kind : {RrdKind::Continuous, RrdKind::Integrated}) {
            RrdSpec rrdFile = FileSpec("site1.gw01.rate" + std::to_string(n++) + ".W", 300, kind);
            rrdFile.dataSourceType = type;
            rrdFile.samples = nuvl::Testing::MakeSamples(JAN_01 + 300, JAN_01 + DAY + 300, 300,
                                                         [](std::time_t t) { return double(t - JAN_01); });
            const std::string path = store.Write(rrdFile);
            auto source = Source(database, rrdFile.measurementId);
            std::vector<ts::DataPoint> points;
            const auto window = Window(JAN_01, JAN_01 + DAY);
            EXPECT_EQ(kind == RrdKind::Continuous ? source->FetchAverage(window, ts::HOUR, points)
                                                  : source->FetchDelta(window, ts::HOUR, points),
                      Code::NOT_A_GAUGE);
            EXPECT_TRUE(points.empty());
            EXPECT_TRUE(log.Contains(3, "[" + path + "] holds a " + type + " data source")) << path;
        }
    }
}

// The header of a file written by a 32-bit librrd: its counts are 32 bits wide, and the float
// cookie lies at byte 12 (x86) or 16 (ARM).
std::string Header32(std::size_t cookieOffset)
{
    std::string bytes(4096, '\0');
    bytes.replace(0, 9, std::string("RRD\0" "0003\0", 9));
    const double cookie = 8.642135E130;
    bytes.replace(cookieOffset, sizeof cookie, reinterpret_cast<const char*>(&cookie), sizeof cookie);
    const std::uint32_t counts[] = {1, 3, 300};  // data sources, archives, step
    bytes.replace(cookieOffset + 8, sizeof counts, reinterpret_cast<const char*>(counts), sizeof counts);
    return bytes;
}

TEST_F(SharedFiles, AFileOfA32BitBuildIsRefusedAsSuch)
{
    nuvl::Testing::LogCapture log;
    for (std::size_t offset : {12u, 16u}) {
        const std::string id = "site1.gw01.bits" + std::to_string(offset) + ".W";
        const std::string path = store.WriteRaw(id + ".rrd", Header32(offset));
        ts::NumericalDataSource* source = nullptr;
        EXPECT_EQ(database.GetNumericalDataSource(id, source), Code::CORRUPT_FILE);
        delete source;
        EXPECT_TRUE(log.Contains(3, "[" + path + "] is not a readable RRD file: written by a 32-bit rrdtool")) << path;
    }
}

// A running rrdtool adds 50 minute rows per update while the store reads the newest half day
// again and again: each known point must be the value written for its row, and no
// update may be refused. The seconds can be raised with NUVL_SOAK_SECONDS.
TEST_F(SharedFiles, ReadsWhileRrdtoolUpdatesInPlaceComeFromOneStateOfTheFile)
{
    const char* soak = std::getenv("NUVL_SOAK_SECONDS");
    const auto seconds = std::chrono::seconds(soak != nullptr ? std::atoi(soak) : 3);
    const auto value = [](std::int64_t t) { return double((t / MINUTE) % 100003); };
    // Starts far enough back that the writer never reaches the present.
    const std::int64_t start = JAN_01 - 200 * DAY;
    RrdSpec rrdFile = FileSpec("site1.gw01.meter07.W", 60, RrdKind::Continuous);
    rrdFile.archives = Definitions({{"AVERAGE", 1, 1440}, {"AVERAGE", 60, 240}});
    rrdFile.samples = nuvl::Testing::MakeSamples(start + MINUTE, start + DAY, 60, value);
    const std::string path = store.Write(rrdFile);

    // The writer: rrdtool reading update commands from a pipe, its answers to a file.
    const std::string answers = store.Root() + "/answers.txt";
    FILE* writer = ::popen(("rrdtool - > '" + answers + "'").c_str(), "w");
    ASSERT_NE(writer, nullptr);
    std::atomic<bool> done{false};
    std::atomic<long> updates{0};
    std::thread feeder([&] {
        std::int64_t t = start + DAY;
        while (!done) {
            std::string command = "update " + path;
            for (int i = 0; i < 50; ++i, t += MINUTE) {
                command += " " + std::to_string(t) + ":" + std::to_string(value(t));
            }
            command += "\n";
            std::fputs(command.c_str(), writer);
            std::fflush(writer);
            ++updates;
            // About a thousand updates a second, far more than any device writes, and the rows of
            // the window read stay in the minute archive.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    long checked = 0;
    long wrong = 0;
    long reads = 0;
    long coarser = 0;
    const auto until = std::chrono::steady_clock::now() + seconds;
    nuv::kelm::StatusCode failed = 0;
    while (std::chrono::steady_clock::now() < until && failed == 0) {
        // The newest 20 hours: the minute archive holds them whatever the last update.
        auto source = Source(database, rrdFile.measurementId);
        long long last = 0;
        if (source == nullptr || source->GetLastTimestamp(last) != 0) {
            failed = -1;
            break;
        }
        const std::int64_t end = nuvl::Testing::FloorToStep(last, HOUR);
        std::vector<ts::DataPoint> points;
        const auto rc = source->FetchAverage(Window(end - 12 * HOUR, end), ts::ONE_MINUTE, points);
        ++reads;
        if (rc == Code::INCOMPATIBLE_SAMPLING_PERIOD) {
            // The writer went on by more than the minute archive holds since the window was
            // chosen: the hour rows answer it.
            ++coarser;
            continue;
        }
        failed = rc;
        for (const ts::DataPoint& point : points) {
            if (point.good) {
                ++checked;
                const double expected = value(point.timestamp.seconds + MINUTE);
                if (point.value != expected) {
                    ++wrong;
                }
            }
        }
    }
    done = true;
    feeder.join();
    ASSERT_EQ(::pclose(writer), 0);
    EXPECT_EQ(failed, 0);

    std::ifstream in(answers);
    long ok = 0;
    long refused = 0;
    for (std::string line; std::getline(in, line);) {
        ok += line.rfind("OK", 0) == 0 ? 1 : 0;
        refused += line.rfind("ERROR", 0) == 0 ? 1 : 0;
    }
    std::printf("%ld reads (%ld from hour rows), %ld known points checked, %ld wrong; %ld updates, %ld refused\n",
                reads, coarser, checked, wrong, ok, refused);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(ok, updates.load());
    EXPECT_GT(checked, 0);
}

}  // namespace
