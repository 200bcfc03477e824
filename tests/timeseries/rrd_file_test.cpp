// The store reads RRD files itself; librrd, which wrote them, is the reference for what they hold.
#include <gtest/gtest.h>
#include <rrd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "support/rrd_fixture.h"
#include "timeseries/rrd_file.h"

namespace ts = nuvl::TimeSeriesDatabase;
using nuvl::Testing::RrdKind;
using nuvl::Testing::RrdSpec;
using nuvl::Testing::TempStore;

namespace {

// Lets a unique_ptr give back memory that librrd allocated, which has to go through rrd_freemem
// rather than delete.
struct RrdFree {
    void operator()(void* memory) const { rrd_freemem(memory); }
};

// librrd's rows for (start, end] at the step asked for: the step it chose and its rows.
bool LibrrdFetch(const std::string& path, std::int64_t start, std::int64_t end, unsigned long& step,
                 ts::RrdFile::Rows& rows)
{
    // rrd_fetch_r takes the bounds and the step by pointer and overwrites them with the ones it
    // settled on, so the bounds are copied here and step reaches the caller changed.
    auto from = static_cast<time_t>(start);
    auto to = static_cast<time_t>(end);
    unsigned long sources = 0;
    char** names = nullptr;
    rrd_value_t* data = nullptr;
    // A failed fetch leaves its error text in librrd's state; it is cleared so that a later call
    // does not report it.
    if (rrd_fetch_r(path.c_str(), "AVERAGE", &from, &to, &step, &sources, &names, &data) != 0) {
        rrd_clear_error();
        return false;
    }
    std::unique_ptr<rrd_value_t, RrdFree> owned(data);
    // The name strings and the array holding them are separate allocations; the strings go first
    // because the array is what leads to them.
    for (unsigned long i = 0; i < sources; ++i) {
        rrd_freemem(names[i]);
    }
    rrd_freemem(names);
    rows.step = static_cast<std::int64_t>(step);
    // Rows are named by their end, while from is now the start of the first one: from 600 to 1800
    // at step 300 gives a first row at 900 and four values.
    rows.first = from + rows.step;
    // librrd lays out the values of several data sources side by side in each row, so this plain
    // copy is right for a file with one source, as the test below writes.
    rows.values.assign(data, data + (to - from) / static_cast<time_t>(step));
    return true;
}

TEST(RrdFile, HeaderAndRowsAreWhatLibrrdReads)
{
    TempStore store;
    const std::int64_t first = 1767225600;  // 2026-01-01T00:00:00Z
    RrdSpec rrdFile;
    rrdFile.measurementId = "site1.gw01.meter07.W";
    rrdFile.step = 60;
    rrdFile.kind = RrdKind::Continuous;
    rrdFile.baseRows = 500;                     // wraps several times over the samples
    // Five-minute rows for 25 hours and hour rows for 100. The samples span 72 hours, so the hour
    // archive also has rows that were never filled and must read as unknown.
    rrdFile.coarser = {{5, 300}, {60, 100}};
    // The fixed seed gives the same gaps and, further down, the same windows on each run.
    std::mt19937 random(7);
    rrdFile.samples = nuvl::Testing::MakeSamples(first, first + 3 * 86400, 60, [&random](std::time_t) {
        return random() % 10 == 0 ? std::nan("") : double(random() % 1000) / 10;
    });
    const std::string path = store.Write(rrdFile);

    std::unique_ptr<ts::RrdFile::File> file;
    ASSERT_EQ(ts::RrdFile::File::Open(path, file), 0);
    ts::RrdFile::Header header;
    ASSERT_EQ(file->ReadHeader(header), 0);
    ASSERT_EQ(header.dataSources, std::vector<std::string>{"value"});
    EXPECT_EQ(header.step, 60);
    EXPECT_EQ(header.lastUpdate, rrdFile.samples.back().time);
    ASSERT_EQ(header.archives.size(), 3u);

    rrd_info_t* info = rrd_info_r(path.c_str());
    ASSERT_NE(info, nullptr);
    // The value of an entry is a union, so its type is tested before a member is read.
    for (const rrd_info_t* entry = info; entry != nullptr; entry = entry->next) {
        for (std::size_t i = 0; i < header.archives.size(); ++i) {
            const std::string prefix = "rra[" + std::to_string(i) + "].";
            if (entry->type == RD_I_CNT && prefix + "rows" == entry->key) {
                EXPECT_EQ(header.archives[i].rows, static_cast<std::int64_t>(entry->value.u_cnt));
            } else if (entry->type == RD_I_CNT && prefix + "cur_row" == entry->key) {
                EXPECT_EQ(header.archives[i].currentRow, static_cast<std::int64_t>(entry->value.u_cnt));
            } else if (entry->type == RD_I_CNT && prefix + "pdp_per_row" == entry->key) {
                EXPECT_EQ(header.archives[i].stepsPerRow, static_cast<std::int64_t>(entry->value.u_cnt));
            } else if (entry->type == RD_I_STR && prefix + "cf" == entry->key) {
                EXPECT_EQ(header.archives[i].cf, entry->value.u_str);
            }
        }
    }
    rrd_info_free(info);

    // Windows at each archive's step, inside, across and beyond what it holds: the store chooses
    // the archive that librrd's fetch chooses among the archives of that consolidation, and the
    // same rows come out of it, unknown ones included.
    int compared = 0;
    for (std::size_t a = 0; a < header.archives.size(); ++a) {
        const std::int64_t step = header.RowStep(header.archives[a]);
        const std::int64_t newest = header.NewestRow(header.archives[a]);
        const std::int64_t oldest = header.OldestRow(header.archives[a]);
        for (int i = 0; i < 40; ++i) {
            const std::int64_t length = step * static_cast<std::int64_t>(1 + random() % 200);
            // Starts range from three rows before the oldest row to just under three rows after
            // the newest.
            const std::int64_t start = oldest - 3 * step + static_cast<std::int64_t>(random() % (newest - oldest + 6 * step));
            unsigned long chosen = static_cast<unsigned long>(step);
            ts::RrdFile::Rows expected;
            ASSERT_TRUE(LibrrdFetch(path, start, start + length, chosen, expected));
            const int ours = ts::RrdFile::ChooseArchive(header, "AVERAGE", start, step);
            ASSERT_GE(ours, 0);
            const auto index = static_cast<std::size_t>(ours);
            // The three archives have steps of 60, 300 and 3600 seconds, so an equal step means
            // the same archive.
            ASSERT_EQ(header.RowStep(header.archives[index]), static_cast<std::int64_t>(chosen))
                << "asked " << step << " from " << start;
            ts::RrdFile::Rows rows;
            const auto rowStep = static_cast<std::int64_t>(chosen);
            // ReadRows takes the ends of the first and last row, both included: four rows from 900
            // at step 300 end with 1800.
            const std::int64_t lastRow =
                expected.first + (static_cast<std::int64_t>(expected.values.size()) - 1) * rowStep;
            ASSERT_EQ(file->ReadRows(header, index, expected.first, lastRow, rows), 0);
            for (std::size_t k = 0; k < expected.values.size(); ++k) {
                const std::int64_t t = expected.first + static_cast<std::int64_t>(k) * rowStep;
                const double want = expected.values[k];
                const double got = rows.At(t);
                // NaN never equals itself, hence the separate branch. Known values are compared
                // exactly, since both sides read the same stored doubles.
                EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want) << "archive " << index << " row " << t;
            }
            ++compared;
        }
    }
    // Three archives with 40 windows each make 120 comparisons; this fails if the loops covered
    // much less.
    EXPECT_GT(compared, 60);
}

}  // namespace
