// Store files that other programs left damaged: headers that lie, files cut short or padded,
// files rewritten while a query reads them. Every query answers with a code or with valid data,
// a refused file is logged by name, and the process serves on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "graph/kelm_object.h"
#include "services/query/handler.h"
#include "support/log_capture.h"
#include "support/rrd_fixture.h"
#include "support/store_database.h"
#include "support/time_window.h"
#include "timeseries/rrd_database.h"

namespace {

namespace ts = nuvl::TimeSeriesDatabase;
namespace Code = nuv::kelm::Code;
using nlohmann::json;
using nuv::kelm::StatusCode;
using nuvl::Testing::RrdKind;
using nuvl::Testing::RrdSpec;
using nuvl::Testing::Window;
using Bytes = std::string;

constexpr std::time_t JUNE_10 = 1749513600;  // 2025-06-10T00:00:00Z
constexpr std::time_t HOUR = 3600;
constexpr std::time_t DAY = 24 * HOUR;
constexpr std::uint64_t STEP = 300;
constexpr std::uint64_t TWO_POW_61 = std::uint64_t(1) << 61;
constexpr std::uint64_t TWO_POW_62 = std::uint64_t(1) << 62;
constexpr std::uint64_t TWO_POW_63 = std::uint64_t(1) << 63;
constexpr std::uint64_t ALL_ONES = ~std::uint64_t(0);

// The fields of a file that librrd writes (format 0003, LP64, little endian): a 128-byte head,
// 120 bytes per data source and per archive definition, the last update (16 bytes), 112 bytes of
// step state per source, 80 of archive state per archive and source, one current-row index per
// archive, then the rows.
struct Layout {
    static constexpr std::size_t VERSION = 4;
    static constexpr std::size_t FLOAT_COOKIE = 16;
    static constexpr std::size_t SOURCE_COUNT = 24;
    static constexpr std::size_t ARCHIVE_COUNT = 32;
    static constexpr std::size_t STEP = 40;
    static constexpr std::size_t HEAD = 128;

    std::uint64_t sources = 0;
    std::uint64_t archives = 0;

    std::size_t Archive(std::size_t i) const { return HEAD + 120 * sources + 120 * i; }
    std::size_t Rows(std::size_t i) const { return Archive(i) + 24; }
    std::size_t StepsPerRow(std::size_t i) const { return Archive(i) + 32; }
    std::size_t LastUpdate() const { return Archive(archives); }
    std::size_t CurrentRow(std::size_t i) const
    {
        return LastUpdate() + 16 + 112 * sources + 80 * archives * sources + 8 * i;
    }
    std::size_t HeaderSize() const { return CurrentRow(archives); }
};

std::uint64_t Word(const Bytes& bytes, std::size_t at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
}

void SetWord(Bytes& bytes, std::size_t at, std::uint64_t value)
{
    for (std::size_t i = 0; i < 8; ++i) {
        bytes.at(at + i) = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The layout read from the file, checked field by field against what the file was made with,
// so that a damage lands where it is meant to.
::testing::AssertionResult ReadLayout(const Bytes& bytes, const RrdSpec& rrdFile, Layout& layout)
{
    if (bytes.size() < Layout::HEAD || bytes.compare(0, 9, std::string("RRD\0" "0003", 9)) != 0 ||
        std::bit_cast<double>(Word(bytes, Layout::FLOAT_COOKIE)) != 8.642135E130) {
        return ::testing::AssertionFailure() << "not a format 0003 file";
    }
    layout.sources = Word(bytes, Layout::SOURCE_COUNT);
    layout.archives = Word(bytes, Layout::ARCHIVE_COUNT);
    std::vector<nuvl::Testing::RrdArchive> archives{{1, rrdFile.baseRows}};
    archives.insert(archives.end(), rrdFile.coarser.begin(), rrdFile.coarser.end());
    if (layout.sources != 1 || layout.archives != archives.size() || Word(bytes, Layout::STEP) != rrdFile.step) {
        return ::testing::AssertionFailure() << "head fields";
    }
    std::uint64_t rows = 0;
    for (std::size_t i = 0; i < archives.size(); ++i) {
        if (Word(bytes, layout.Rows(i)) != archives[i].rows ||
            Word(bytes, layout.StepsPerRow(i)) != archives[i].stepsPerRow ||
            Word(bytes, layout.CurrentRow(i)) >= archives[i].rows) {
            return ::testing::AssertionFailure() << "archive " << i;
        }
        rows += archives[i].rows;
    }
    if (Word(bytes, layout.LastUpdate()) != static_cast<std::uint64_t>(rrdFile.samples.back().time)) {
        return ::testing::AssertionFailure() << "last update";
    }
    if (layout.HeaderSize() + 8 * rows != bytes.size()) {
        return ::testing::AssertionFailure() << "header size " << layout.HeaderSize() << ", file " << bytes.size();
    }
    return ::testing::AssertionSuccess();
}

// A file as librrd wrote it: four days of samples every 300 s around June 10, a base archive
// and an hourly one.
struct Original {
    std::string id;
    RrdKind kind = RrdKind::Continuous;
    Bytes bytes;
    Layout layout;
};

RrdSpec OriginalSpec(const std::string& id, RrdKind kind)
{
    RrdSpec rrdFile;
    rrdFile.measurementId = id;
    rrdFile.step = STEP;
    rrdFile.kind = kind;
    rrdFile.baseRows = 1200;
    rrdFile.coarser = {{12, 100}};
    double total = 0;
    rrdFile.samples = nuvl::Testing::MakeSamples(JUNE_10 - 2 * DAY, JUNE_10 + 2 * DAY, STEP, [&](std::time_t) {
        total += 1;
        return kind == RrdKind::Continuous ? 5.0 : total;
    });
    return rrdFile;
}

// What one damage does to a file.
struct Damage {
    const char* name;
    void (*apply)(Bytes& bytes, const Layout& layout);
    // The header claims what cannot be true: refused with the corrupt-file code. Otherwise the
    // file may be answered, with a code or with valid data.
    bool lies;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

const Damage DAMAGES[] = {
    {"BaseStepZero", [](Bytes& b, const Layout&) { SetWord(b, Layout::STEP, 0); }, true},
    {"BaseStep2Pow62", [](Bytes& b, const Layout&) { SetWord(b, Layout::STEP, TWO_POW_62); }, true},
    {"BaseStepLargestSigned", [](Bytes& b, const Layout&) { SetWord(b, Layout::STEP, TWO_POW_63 - 1); }, true},
    {"BaseStepAllOnes", [](Bytes& b, const Layout&) { SetWord(b, Layout::STEP, ALL_ONES); }, true},
    {"StepsPerRowZero", [](Bytes& b, const Layout& l) { SetWord(b, l.StepsPerRow(0), 0); }, true},
    {"StepsPerRow2Pow61Plus1", [](Bytes& b, const Layout& l) { SetWord(b, l.StepsPerRow(0), TWO_POW_61 + 1); }, true},
    {"StepsPerRow2Pow62", [](Bytes& b, const Layout& l) { SetWord(b, l.StepsPerRow(0), TWO_POW_62); }, true},
    // Times the 300 s step: wraps around 2^64 to a plausible 284 s.
    {"StepsPerRowWrappingToAShortRow", [](Bytes& b, const Layout& l) { SetWord(b, l.StepsPerRow(0), ALL_ONES / STEP + 1); },
     true},
    // Times the 300 s step: just past the largest signed duration.
    {"StepsPerRowPastTheLargestDuration",
     [](Bytes& b, const Layout& l) { SetWord(b, l.StepsPerRow(0), (TWO_POW_63 - 1) / STEP + 1); }, true},
    {"CoarserStepsPerRow2Pow62", [](Bytes& b, const Layout& l) { SetWord(b, l.StepsPerRow(1), TWO_POW_62); }, true},
    {"RowsZero", [](Bytes& b, const Layout& l) { SetWord(b, l.Rows(0), 0); }, true},
    {"Rows2Pow62", [](Bytes& b, const Layout& l) { SetWord(b, l.Rows(0), TWO_POW_62); }, true},
    {"RowsAllOnes", [](Bytes& b, const Layout& l) { SetWord(b, l.Rows(0), ALL_ONES); }, true},
    {"RowsOneMoreThanTheFileHolds", [](Bytes& b, const Layout& l) { SetWord(b, l.Rows(0), Word(b, l.Rows(0)) + 1); },
     true},
    {"CoarserRowsOneMoreThanTheFileHolds",
     [](Bytes& b, const Layout& l) { SetWord(b, l.Rows(1), Word(b, l.Rows(1)) + 1); }, true},
    {"NoDataSource", [](Bytes& b, const Layout&) { SetWord(b, Layout::SOURCE_COUNT, 0); }, true},
    {"TwoDataSources", [](Bytes& b, const Layout&) { SetWord(b, Layout::SOURCE_COUNT, 2); }, true},
    {"DataSources2Pow62", [](Bytes& b, const Layout&) { SetWord(b, Layout::SOURCE_COUNT, TWO_POW_62); }, true},
    {"NoArchive", [](Bytes& b, const Layout&) { SetWord(b, Layout::ARCHIVE_COUNT, 0); }, true},
    {"OneArchiveMoreThanDefined", [](Bytes& b, const Layout& l) { SetWord(b, Layout::ARCHIVE_COUNT, l.archives + 1); },
     true},
    {"Archives2Pow62", [](Bytes& b, const Layout&) { SetWord(b, Layout::ARCHIVE_COUNT, TWO_POW_62); }, true},
    {"CurrentRowAtTheRowCount", [](Bytes& b, const Layout& l) { SetWord(b, l.CurrentRow(0), Word(b, l.Rows(0))); },
     true},
    {"CurrentRow2Pow62", [](Bytes& b, const Layout& l) { SetWord(b, l.CurrentRow(0), TWO_POW_62); }, true},
    {"CoarserCurrentRowAtItsRowCount",
     [](Bytes& b, const Layout& l) { SetWord(b, l.CurrentRow(1), Word(b, l.Rows(1))); }, true},
    {"OneByteCutOff", [](Bytes& b, const Layout&) { b.pop_back(); }, true},
    {"LastRowCutOff", [](Bytes& b, const Layout&) { b.resize(b.size() - 8); }, true},
    {"HeaderOnly", [](Bytes& b, const Layout& l) { b.resize(l.HeaderSize()); }, true},
    {"HeadOnly", [](Bytes& b, const Layout&) { b.resize(Layout::HEAD); }, true},
    // What rrdtool's restore over a larger file leaves: its own rows, then the old file's tail.
    {"OneByteMore", [](Bytes& b, const Layout&) { b.push_back('\0'); }, false},
    {"APageMore", [](Bytes& b, const Layout&) { b.append(4096, '\0'); }, false},
    {"WrongCookie", [](Bytes& b, const Layout&) { b[2] = 'X'; }, true},
    {"UnknownVersion", [](Bytes& b, const Layout&) { b.replace(Layout::VERSION, 4, "0009"); }, true},
    // Format 0001 keeps the last update without microseconds: every later field moves.
    {"OlderVersionOfAnotherLayout", [](Bytes& b, const Layout&) { b.replace(Layout::VERSION, 4, "0001"); }, true},
    {"WrongFloatCookie", [](Bytes& b, const Layout&) { SetWord(b, Layout::FLOAT_COOKIE, std::bit_cast<std::uint64_t>(1.0)); },
     true},
    {"LastUpdate2Pow62", [](Bytes& b, const Layout& l) { SetWord(b, l.LastUpdate(), TWO_POW_62); }, false},
    {"LastUpdateLargestSigned", [](Bytes& b, const Layout& l) { SetWord(b, l.LastUpdate(), TWO_POW_63 - 1); }, false},
    {"LastUpdateSmallestSigned", [](Bytes& b, const Layout& l) { SetWord(b, l.LastUpdate(), TWO_POW_63); }, false},
    {"LastUpdateMinusOne", [](Bytes& b, const Layout& l) { SetWord(b, l.LastUpdate(), ALL_ONES); }, false},
};

// The codes of every call of the store on one file.
struct Codes {
    StatusCode check = -1;
    StatusCode source = -1;
    StatusCode numerical = -1;
};

// Data is valid when an exact answer holds one point per bucket at the bucket's start, and an
// approximated one (79) no more points than buckets, in time order inside the window.
void ExpectValidAnswer(StatusCode code, const std::vector<ts::DataPoint>& points, std::time_t start, std::time_t end,
                       std::time_t bucket)
{
    const auto buckets = static_cast<std::size_t>((end - start) / bucket);
    if (code == Code::OK) {
        ASSERT_EQ(points.size(), buckets);
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(points[i].timestamp.seconds, start + static_cast<std::time_t>(i) * bucket);
        }
    } else if (code == Code::INCOMPATIBLE_SAMPLING_PERIOD) {
        EXPECT_LE(points.size(), buckets);
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_GE(points[i].timestamp.seconds, i == 0 ? start : points[i - 1].timestamp.seconds + 1);
            EXPECT_LT(points[i].timestamp.seconds, end);
        }
    }
}

class DamagedFile : public ::testing::Test, protected nuvl::Testing::StoreDatabase {
protected:
    void SetUp() override
    {
        for (Original* original : {&continuous, &integrated}) {
            const RrdSpec rrdFile = OriginalSpec(original->id, original->kind);
            original->bytes = ReadBytes(store.Write(rrdFile));
            ASSERT_TRUE(ReadLayout(original->bytes, rrdFile, original->layout)) << original->id;
            store.Write(OriginalSpec(GoodTwin(*original), original->kind));
        }
    }

    static std::string GoodTwin(const Original& original)
    {
        return original.kind == RrdKind::Continuous ? "s.g.good.W" : "s.g.good.WHr";
    }

    // Every call of the store on the file; whatever answers data must answer valid data.
    Codes Exercise(const std::string& id)
    {
        Codes codes;
        codes.check = database.CheckDataSource(id);

        ts::DataSource* plain = nullptr;
        codes.source = database.GetDataSource(id, plain);
        const std::unique_ptr<ts::DataSource> ownedPlain(plain);
        EXPECT_EQ(plain == nullptr, codes.source != Code::OK);
        if (plain != nullptr) {
            long long seconds = 0;
            plain->GetFirstTimestamp(seconds);
            plain->GetLastTimestamp(seconds);
            unsigned long rows = 0;
            plain->GetRowCount(rows);
            ts::QueryInterval period = ts::DAY;
            plain->GetSamplingPeriod(period);
        }

        ts::NumericalDataSource* handedOver = nullptr;
        codes.numerical = database.GetNumericalDataSource(id, handedOver);
        const std::unique_ptr<ts::NumericalDataSource> numerical(handedOver);
        EXPECT_EQ(handedOver == nullptr, codes.numerical != Code::OK);
        if (numerical != nullptr) {
            long long first = 0;
            numerical->GetFirstTimestamp(first);
            struct Fetch {
                std::time_t start, end, bucket;
                ts::QueryInterval interval;
            };
            // A day in hours, and a month in days that reaches before the file's first row.
            for (const Fetch& f : {Fetch{JUNE_10, JUNE_10 + DAY, HOUR, ts::HOUR},
                                   Fetch{JUNE_10 - 30 * DAY, JUNE_10 + DAY, DAY, ts::DAY}}) {
                for (const bool delta : {false, true}) {
                    SCOPED_TRACE(testing::Message() << (delta ? "delta" : "average") << " from " << f.start);
                    std::vector<ts::DataPoint> points;
                    const ts::TimeWindow window = Window(f.start, f.end);
                    const StatusCode code = delta ? numerical->FetchDelta(window, f.interval, points)
                                                  : numerical->FetchAverage(window, f.interval, points);
                    ExpectValidAnswer(code, points, f.start, f.end, f.bucket);
                }
            }
        }
        return codes;
    }

    // The list that a data query answers for the file and its good twin, June 10 in hours.
    json Answers(const Original& original)
    {
        using nuvl::VerdanExtensionHistorization::VerdanService::Query::Handler;
        json request = {{"measurement_id", {original.id, GoodTwin(original)}},
                        {"start_date", "2025-06-10T00:00:00"},
                        {"end_date", "2025-06-11T00:00:00"},
                        {"time_zone", "UTC"}};
        Handler handler(database);
        nuv::kelm::VerdanKELMServiceResult result;
        if (original.kind == RrdKind::Continuous) {
            result = handler.OnInvokeContinuousDataQueryService(
                nuv::kelm::VerdanKELMObject("query", "$iot.historization.ContinuousDataQueryService"),
                nuv::kelm::VerdanKELMInvokeParameters(request));
        } else {
            request["interval"] = "Hour";
            result = handler.OnInvokeIntegratedDataQueryService(
                nuv::kelm::VerdanKELMObject("query", "$iot.historization.IntegratedDataQueryService"),
                nuv::kelm::VerdanKELMInvokeParameters(request));
        }
        const json& payload = result.returnValue.payload;
        return payload.is_object() && payload.contains("datapoints_per_measurement")
                   ? payload.at("datapoints_per_measurement")
                   : json();
    }

    // The good twin's entry is whole whatever its neighbour did: 5 on average, 12 per hour.
    static void ExpectGoodTwinAnswered(const json& answers, const Original& original)
    {
        const double expected = original.kind == RrdKind::Continuous ? 5.0 : 12.0;
        for (const json& entry : answers) {
            if (entry.value("measurement_id", "") == GoodTwin(original)) {
                ASSERT_TRUE(entry.contains("datapoints")) << entry;
                EXPECT_FALSE(entry.at("datapoints").empty());
                for (const json& point : entry.at("datapoints")) {
                    EXPECT_EQ(point.value("value", json()), expected) << point;
                }
            }
        }
    }

    bool LoggedByName(const std::string& id) const
    {
        for (const auto& line : log.Lines()) {
            if (line.second.find(id + ".rrd") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    Original continuous{"s.g.bad.W", RrdKind::Continuous, {}, {}};
    Original integrated{"s.g.bad.WHr", RrdKind::Integrated, {}, {}};
    nuvl::Testing::LogCapture log{4};  // warnings and errors
};

class DamagedHeader : public DamagedFile, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedHeader, AnswersACodeAndTheQueriesServeTheOtherFiles)
{
    const Damage& damage = GetParam();
    for (const Original* original : {&continuous, &integrated}) {
        SCOPED_TRACE(original->id);
        Bytes bytes = original->bytes;
        damage.apply(bytes, original->layout);
        store.WriteRaw(original->id + ".rrd", bytes);
        log.Clear();
        const Codes codes = Exercise(original->id);
        if (damage.lies) {
            EXPECT_EQ(codes.check, Code::CORRUPT_FILE);
            EXPECT_EQ(codes.source, Code::CORRUPT_FILE);
            EXPECT_EQ(codes.numerical, Code::CORRUPT_FILE);
            EXPECT_TRUE(LoggedByName(original->id));
        }

        const json answers = Answers(*original);
        if (damage.lies) {
            ASSERT_TRUE(answers.is_array()) << "no answer";
            EXPECT_EQ(answers.size(), 2u);
            for (const json& entry : answers) {
                if (entry.value("measurement_id", "") == original->id) {
                    const json points = entry.value("datapoints", json());
                    EXPECT_TRUE(points.is_array() && points.empty()) << points.size() << " points";
                }
            }
            ExpectGoodTwinAnswered(answers, *original);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedHeader, ::testing::ValuesIn(DAMAGES),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST_F(DamagedFile, RandomlyChangedHeadersAnswerACodeOrValidData)
{
    std::mt19937 generator(271828);  // fixed: a failing round replays
    for (int round = 0; round < 600; ++round) {
        const Original& original = round % 2 == 0 ? continuous : integrated;
        const Layout& l = original.layout;
        // Half of the changes hit a count, a step or a position; the others any byte of the header.
        const std::size_t fields[] = {Layout::STEP,    Layout::SOURCE_COUNT, Layout::ARCHIVE_COUNT, l.Rows(0),
                                      l.Rows(1),       l.StepsPerRow(0),     l.StepsPerRow(1),      l.LastUpdate(),
                                      l.CurrentRow(0), l.CurrentRow(1)};
        Bytes bytes = original.bytes;
        std::string changes;
        for (std::uint32_t count = 1 + generator() % 3; count > 0; --count) {
            const std::size_t at = generator() % 2 == 0 ? fields[generator() % std::size(fields)] + generator() % 8
                                                         : generator() % l.HeaderSize();
            const auto value = static_cast<unsigned char>(generator() % 256);
            bytes[at] = static_cast<char>(value);
            changes += " " + std::to_string(at) + "=" + std::to_string(value);
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", byte=value:" + changes);
        store.WriteRaw(original.id + ".rrd", bytes);
        Exercise(original.id);
        ExpectGoodTwinAnswered(Answers(original), original);
    }
}

// Two whole versions of one file, of different sizes: the smaller ends where the larger does
// and covers June 10 too, with other values.
struct Versions {
    Bytes small;
    Bytes large;
};

Versions MakeVersions(const nuvl::Testing::TempStore& store)
{
    Versions versions;
    for (const bool large : {false, true}) {
        const std::string directory = store.Root() + (large ? "/large" : "/small");
        std::filesystem::create_directory(directory);
        RrdSpec rrdFile;
        rrdFile.measurementId = "version";
        rrdFile.step = STEP;
        rrdFile.samples = nuvl::Testing::MakeSamples(JUNE_10 - (large ? 60 : 2) * DAY, JUNE_10 + 2 * DAY, STEP,
                                                     [large](std::time_t) { return large ? 7.0 : 5.0; });
        (large ? versions.large : versions.small) = ReadBytes(nuvl::Testing::WriteRrdFile(directory, rrdFile));
    }
    return versions;
}

// What the store answers for a file: the codes, June 10's hourly averages and the first sample.
struct Reading {
    StatusCode check = -1;
    StatusCode open = -1;
    StatusCode average = -1;
    StatusCode first = -1;
    std::vector<double> averages;
    long long firstSeconds = 0;
};

std::ostream& operator<<(std::ostream& out, const Reading& r)
{
    out << "check " << r.check << ", open " << r.open << ", average " << r.average << " (" << r.averages.size()
        << " points";
    if (!r.averages.empty()) {
        out << ", first " << r.averages.front();
    }
    return out << "), first sample " << r.first << " at " << r.firstSeconds;
}

Reading Read(ts::Rrd::Database& database, const std::string& id, const ts::TimeWindow& window)
{
    Reading reading;
    reading.check = database.CheckDataSource(id);
    ts::NumericalDataSource* handedOver = nullptr;
    reading.open = database.GetNumericalDataSource(id, handedOver);
    const std::unique_ptr<ts::NumericalDataSource> source(handedOver);
    if (source != nullptr) {
        std::vector<ts::DataPoint> points;
        reading.average = source->FetchAverage(window, ts::HOUR, points);
        for (const ts::DataPoint& point : points) {
            reading.averages.push_back(point.value);
        }
        reading.first = source->GetFirstTimestamp(reading.firstSeconds);
    }
    return reading;
}

// As `cp` rewrites a file: truncated, then written a piece at a time.
void RewriteInPlace(const std::string& path, const Bytes& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.data() + done, std::min<std::size_t>(4096, bytes.size() - done));
        ASSERT_GT(written, 0);
        done += static_cast<std::size_t>(written);
    }
    ::close(fd);
}

// An update rewrites the header in place under its lock, passing through a row pointer one past
// its archive before it wraps to the first row. Caught so, the header is a write under way: read
// again until the writer is done, and only a file that stays so for a second is answered busy.
// Never refused as damaged, which the same bytes with no writer are (CurrentRowAtTheRowCount).
TEST_F(DamagedFile, AHeaderCaughtInTheMiddleOfAnUpdateIsReadAgainNotRefused)
{
    const Layout& layout = continuous.layout;
    Bytes caught = continuous.bytes;
    SetWord(caught, layout.CurrentRow(0), Word(caught, layout.Rows(0)));
    const std::string path = store.WriteRaw(continuous.id + ".rrd", caught);

    // The writer is another process, as rrdtool is: a lock of the reader's own process does not
    // show to it. It holds the lock until told, then wraps the pointer, and its exit lets go.
    int locked[2];
    int finish[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        char go = 0;
        const std::uint64_t first = 0;
        const bool held = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 && ::write(locked[1], "l", 1) == 1;
        const bool wrapped = held && ::read(finish[0], &go, 1) == 1 &&
                             ::pwrite(fd, &first, sizeof first, static_cast<off_t>(layout.CurrentRow(0))) ==
                                 static_cast<ssize_t>(sizeof first);
        ::_exit(wrapped ? 0 : 1);
    }
    char held = 0;
    ASSERT_EQ(::read(locked[0], &held, 1), 1);

    ts::NumericalDataSource* source = nullptr;
    EXPECT_EQ(database.GetNumericalDataSource(continuous.id, source), Code::FILE_BUSY);
    delete source;
    EXPECT_FALSE(log.Contains(3, "is not a readable RRD file"));

    // Told to finish while the reader waits: the reader answers from the header it finds then.
    source = nullptr;
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(::write(finish[1], "f", 1), 1);
    });
    const StatusCode rc = database.GetNumericalDataSource(continuous.id, source);
    finisher.join();
    const std::unique_ptr<ts::NumericalDataSource> owned(source);
    int status = -1;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_EQ(status, 0);
    for (const int fd : {locked[0], locked[1], finish[0], finish[1]}) {
        ::close(fd);
    }
    EXPECT_EQ(rc, Code::OK);
    EXPECT_FALSE(log.Contains(3, "is not a readable RRD file"));
}

const std::string REWRITTEN_ID = "s.g.rewritten.W";

TEST_F(DamagedFile, AFileRewrittenInPlaceUnderAReaderAnswersEveryQuery)
{
    const Versions versions = MakeVersions(store);
    const std::string path = store.Directory() + "/" + REWRITTEN_ID + ".rrd";
    const ts::TimeWindow window = Window(JUNE_10, JUNE_10 + DAY);
    RewriteInPlace(path, versions.large);
    const Reading whole = Read(database, REWRITTEN_ID, window);
    ASSERT_EQ(whole.average, Code::OK) << whole;

    std::atomic<int> reads{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            Read(database, REWRITTEN_ID, window);  // any code or data, as long as it returns
            ++reads;
        }
    });
    // Large and small in turn, so that the reader sees the file shrink; both sides do enough
    // rounds to overlap many times.
    for (int rewrites = 0; rewrites < 400 || reads < 400; ++rewrites) {
        RewriteInPlace(path, rewrites % 2 == 0 ? versions.small : versions.large);
    }
    done = true;
    reader.join();

    RewriteInPlace(path, versions.large);
    const Reading after = Read(database, REWRITTEN_ID, window);
    EXPECT_EQ(after.check, Code::OK) << after;
    EXPECT_EQ(after.average, Code::OK) << after;
    EXPECT_EQ(after.averages, whole.averages);
    EXPECT_EQ(after.firstSeconds, whole.firstSeconds);
}

TEST_F(DamagedFile, AFileReplacedByRenameUnderAReaderAlwaysAnswersOneVersion)
{
    const Versions versions = MakeVersions(store);
    const std::string path = store.Directory() + "/" + REWRITTEN_ID + ".rrd";
    const ts::TimeWindow window = Window(JUNE_10, JUNE_10 + DAY);
    store.WriteRaw(REWRITTEN_ID + ".rrd", versions.small);
    const Reading small = Read(database, REWRITTEN_ID, window);
    store.WriteRaw(REWRITTEN_ID + ".rrd", versions.large);
    const Reading large = Read(database, REWRITTEN_ID, window);
    for (const Reading* reference : {&small, &large}) {
        ASSERT_EQ(reference->check, Code::OK) << *reference;
        ASSERT_EQ(reference->open, Code::OK) << *reference;
        ASSERT_EQ(reference->average, Code::OK) << *reference;
        ASSERT_EQ(reference->first, Code::OK) << *reference;
    }
    ASSERT_NE(small.averages, large.averages);
    ASSERT_NE(small.firstSeconds, large.firstSeconds);

    std::atomic<int> reads{0};
    std::atomic<bool> done{false};
    int failures = 0;
    std::string firstFailure;
    std::thread reader([&] {
        while (!done) {
            const Reading r = Read(database, REWRITTEN_ID, window);
            // Each answer comes whole from one version or the other.
            const bool ok = r.check == Code::OK && r.open == Code::OK && r.average == Code::OK && r.first == Code::OK &&
                            (r.averages == small.averages || r.averages == large.averages) &&
                            (r.firstSeconds == small.firstSeconds || r.firstSeconds == large.firstSeconds);
            if (!ok && failures++ == 0) {
                firstFailure = testing::PrintToString(r);
            }
            ++reads;
        }
    });
    for (int replacements = 0; replacements < 400 || reads < 400; ++replacements) {
        const std::string next = store.WriteRaw("replacement.tmp", replacements % 2 == 0 ? versions.small : versions.large);
        std::filesystem::rename(next, path);
    }
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0) << "of " << reads << " readings; the first: " << firstFailure;
}

}  // namespace
