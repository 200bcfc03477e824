#include "timeseries/rrd_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/root_logger.h"

namespace nuvl::TimeSeriesDatabase::RrdFile {

namespace {

const std::string CLASS_NAME = "TimeSeriesDatabase::RrdFile";

using nuv::kelm::StatusCode;
namespace Code = nuv::kelm::Code;

// The on-disk layout of a 64-bit little-endian librrd file: fixed-size sections one after the
// other, then every archive's rows.
constexpr std::size_t STAT_HEAD_SIZE = 128;
constexpr std::size_t VERSION_OFFSET = 4;
constexpr std::size_t FLOAT_COOKIE_OFFSET = 16;
constexpr std::size_t DATA_SOURCE_COUNT_OFFSET = 24;
constexpr std::size_t ARCHIVE_COUNT_OFFSET = 32;
constexpr std::size_t STEP_OFFSET = 40;
constexpr std::size_t DATA_SOURCE_DEF_SIZE = 120;
constexpr std::size_t ARCHIVE_DEF_SIZE = 120;
constexpr std::size_t ROW_COUNT_OFFSET = 24;
constexpr std::size_t STEPS_PER_ROW_OFFSET = 32;
constexpr std::size_t NAME_SIZE = 20;
constexpr std::size_t DATA_SOURCE_TYPE_OFFSET = NAME_SIZE;
constexpr std::size_t PDP_PREP_SIZE = 112;
constexpr std::size_t CDP_PREP_SIZE = 80;
constexpr std::size_t ROW_POINTER_SIZE = 8;
constexpr std::size_t VALUE_SIZE = sizeof(double);
constexpr double FLOAT_COOKIE = 8.642135E130;
// Where a 32-bit build of librrd puts the float cookie when doubles align to 4 bytes (x86); with
// 8-byte alignment (ARM) it lies where ours does, and the 32-bit counts follow it.
constexpr std::size_t FLOAT_COOKIE_OFFSET_32 = 12;

// Bounds of a sane file: they keep every product of rows, steps and times inside 64 bits.
constexpr std::uint64_t MAX_DATA_SOURCES = 64;
constexpr std::uint64_t MAX_ARCHIVES = 256;
constexpr std::int64_t MAX_ROW_SECONDS = std::int64_t{1} << 32;  // about 136 years
constexpr std::int64_t MAX_SPAN_SECONDS = std::int64_t{1} << 60;
constexpr std::int64_t MIN_UPDATE = -62167219200LL;  // 0000-01-01T00:00:00Z
constexpr std::int64_t MAX_UPDATE = 253402300799LL;  // 9999-12-31T23:59:59Z
// How far a change time must lie behind the clock for a later write to show as another one: file
// systems that keep times to the second, and a kernel clock for file times a tick behind ours.
constexpr std::int64_t SETTLED_AFTER = 2'000'000'000;  // nanoseconds

template <typename Time>
std::int64_t Nanoseconds(const Time& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

std::uint64_t ReadU64(const unsigned char* bytes)
{
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

std::uint32_t ReadU32(const unsigned char* bytes)
{
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

double ReadDouble(const unsigned char* bytes)
{
    double value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// A file of a 32-bit librrd: its counts are 32 bits wide, so every offset after them differs.
bool WrittenBy32Bits(const unsigned char* head)
{
    if (ReadDouble(head + FLOAT_COOKIE_OFFSET_32) == FLOAT_COOKIE) {
        return true;
    }
    const std::uint32_t dataSources = ReadU32(head + DATA_SOURCE_COUNT_OFFSET);
    const std::uint32_t archives = ReadU32(head + DATA_SOURCE_COUNT_OFFSET + 4);
    return ReadDouble(head + FLOAT_COOKIE_OFFSET) == FLOAT_COOKIE && dataSources >= 1 &&
           dataSources <= MAX_DATA_SOURCES && archives >= 1 && archives <= MAX_ARCHIVES;
}

// A NUL-terminated name in a fixed field; false when the field holds no terminator.
bool ReadName(const unsigned char* bytes, std::string& name)
{
    const void* end = std::memchr(bytes, 0, NAME_SIZE);
    if (end == nullptr) {
        return false;
    }
    name.assign(reinterpret_cast<const char*>(bytes), static_cast<const unsigned char*>(end) - bytes);
    return true;
}

// What ParseHeader answers when the file's status cannot be read at all.
const char* const UNREADABLE = "its status cannot be read";

StatusCode Refuse(const std::string& path, const char* why)
{
    NUVL_LOG(3, "[%lu][%s] %s: [%s] is not a readable RRD file: %s", "Read", path.c_str(), why);
    return Code::CORRUPT_FILE;
}

}  // namespace

std::int64_t Header::NewestRow(const Archive& archive) const
{
    return FloorTo(lastUpdate, RowStep(archive));
}

std::int64_t Header::OldestRow(const Archive& archive) const
{
    return NewestRow(archive) - (archive.rows - 1) * RowStep(archive);
}

double Rows::At(std::int64_t t) const
{
    if (step <= 0 || t < first || (t - first) % step != 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const auto index = static_cast<std::uint64_t>((t - first) / step);
    return index < values.size() ? values[index] : std::numeric_limits<double>::quiet_NaN();
}

double Rows::MeanAfter(std::int64_t from, std::int64_t to) const
{
    double sum = 0.0;
    std::size_t known = 0;
    if (step > 0) {
        const auto count = static_cast<std::int64_t>(values.size());
        const std::int64_t low = std::max<std::int64_t>(FloorTo(from - first, step) / step + 1, 0);
        const std::int64_t high = std::min(FloorTo(to - first, step) / step, count - 1);
        for (std::int64_t k = low; k <= high; ++k) {
            const double value = values[static_cast<std::size_t>(k)];
            if (!std::isnan(value)) {
                sum += value;
                ++known;
            }
        }
    }
    return known > 0 ? sum / static_cast<double>(known) : std::numeric_limits<double>::quiet_NaN();
}

File::File(int descriptor, std::string path, dev_t device, ino_t inode, std::int64_t born)
    : descriptor(descriptor), path(std::move(path)), device(device), inode(inode), born(born)
{
}

File::~File()
{
    ::close(descriptor);
}

StatusCode File::Open(const std::string& path, std::unique_ptr<File>& file)
{
    // O_NONBLOCK: a FIFO put in the store must not hold the reader; it is refused below.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        return errno == ENOENT || errno == ENOTDIR ? Code::NO_SUCH_DATA_SOURCE : Code::UNREADABLE_FILE;
    }
    struct statx status {};
    if (::statx(descriptor, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0 ||
        !S_ISREG(status.stx_mode)) {
        ::close(descriptor);
        return Code::NO_SUCH_DATA_SOURCE;
    }
    const std::int64_t born = (status.stx_mask & STATX_BTIME) != 0 ? Nanoseconds(status.stx_btime) : 0;
    file.reset(new File(descriptor, path, makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino, born));
    return Code::OK;
}

bool File::ReadAt(void* buffer, std::size_t size, std::int64_t offset) const
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(descriptor, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

const char* File::ParseHeader(Header& header) const
{
    // Read before the status: a write after it is stamped no earlier, give or take a tick.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return UNREADABLE;
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    // Enough for the whole header of a usual file, so that one read is the rule.
    std::vector<unsigned char> bytes(std::min<std::uint64_t>(fileSize, 4096));
    if (bytes.size() < STAT_HEAD_SIZE || !ReadAt(bytes.data(), bytes.size(), 0)) {
        return "shorter than a header";
    }
    const unsigned char* head = bytes.data();
    const char* version = reinterpret_cast<const char*>(head + VERSION_OFFSET);
    if (std::memcmp(head, "RRD", 4) != 0 || version[0] != '0' || version[1] != '0' || version[2] != '0' ||
        version[3] < '1' || version[3] > '5' || version[4] != '\0') {
        return "no RRD cookie or an unknown version";
    }
    if (WrittenBy32Bits(head)) {
        return "written by a 32-bit rrdtool, whose layout this reader does not read";
    }
    if (ReadDouble(head + FLOAT_COOKIE_OFFSET) != FLOAT_COOKIE) {
        return "written on another architecture";
    }
    const std::uint64_t dataSourceCount = ReadU64(head + DATA_SOURCE_COUNT_OFFSET);
    const std::uint64_t archiveCount = ReadU64(head + ARCHIVE_COUNT_OFFSET);
    const std::uint64_t step = ReadU64(head + STEP_OFFSET);
    if (dataSourceCount == 0 || dataSourceCount > MAX_DATA_SOURCES) {
        return "no data source or too many";
    }
    if (archiveCount == 0 || archiveCount > MAX_ARCHIVES) {
        return "no archive or too many";
    }
    if (step == 0 || step > static_cast<std::uint64_t>(MAX_ROW_SECONDS)) {
        return "a base step of no sane length";
    }
    // Versions 1 and 2 keep the last update without its microseconds.
    const std::size_t liveHeadSize = version[3] < '3' ? 8 : 16;
    const std::size_t definitions = STAT_HEAD_SIZE + dataSourceCount * DATA_SOURCE_DEF_SIZE;
    const std::size_t liveHead = definitions + archiveCount * ARCHIVE_DEF_SIZE;
    const std::size_t rowPointers = liveHead + liveHeadSize + dataSourceCount * PDP_PREP_SIZE +
                                    archiveCount * dataSourceCount * CDP_PREP_SIZE;
    const std::size_t headerSize = rowPointers + archiveCount * ROW_POINTER_SIZE;
    if (headerSize > fileSize) {
        return "shorter than its header";
    }
    if (headerSize > bytes.size()) {
        bytes.resize(headerSize);
        if (!ReadAt(bytes.data(), bytes.size(), 0)) {
            return "shorter than its header";
        }
        head = bytes.data();
    }

    Header read;
    read.step = static_cast<std::int64_t>(step);
    read.changed = Nanoseconds(status.st_ctim);
    read.settled = Nanoseconds(now) - read.changed >= SETTLED_AFTER;
    read.size = static_cast<std::int64_t>(fileSize);
    read.stateOffset = static_cast<std::int64_t>(liveHead);
    read.state.assign(head + liveHead, head + headerSize);
    std::int64_t lastUpdate = 0;
    std::memcpy(&lastUpdate, head + liveHead, sizeof(lastUpdate));
    if (lastUpdate < MIN_UPDATE || lastUpdate > MAX_UPDATE) {
        return "a last update outside the years 0 to 9999";
    }
    read.lastUpdate = lastUpdate;
    read.dataSources.resize(dataSourceCount);
    read.dataSourceTypes.resize(dataSourceCount);
    for (std::uint64_t i = 0; i < dataSourceCount; ++i) {
        const unsigned char* definition = head + STAT_HEAD_SIZE + i * DATA_SOURCE_DEF_SIZE;
        if (!ReadName(definition, read.dataSources[i]) ||
            !ReadName(definition + DATA_SOURCE_TYPE_OFFSET, read.dataSourceTypes[i])) {
            return "an unterminated data source name or type";
        }
    }
    const std::uint64_t rowSize = dataSourceCount * VALUE_SIZE;
    std::uint64_t offset = headerSize;
    read.archives.resize(archiveCount);
    for (std::uint64_t i = 0; i < archiveCount; ++i) {
        const unsigned char* definition = head + definitions + i * ARCHIVE_DEF_SIZE;
        Archive& archive = read.archives[i];
        if (!ReadName(definition, archive.cf) || archive.cf.empty()) {
            return "an archive without consolidation";
        }
        const std::uint64_t rows = ReadU64(definition + ROW_COUNT_OFFSET);
        const std::uint64_t stepsPerRow = ReadU64(definition + STEPS_PER_ROW_OFFSET);
        const std::uint64_t currentRow = ReadU64(head + rowPointers + i * ROW_POINTER_SIZE);
        if (stepsPerRow == 0 || stepsPerRow > static_cast<std::uint64_t>(MAX_ROW_SECONDS) / step) {
            return "an archive row of no sane length";
        }
        // The rows must fit in what is left of the file; that also bounds their count.
        if (rows == 0 || rows > (fileSize - offset) / rowSize) {
            return "more rows than the file holds";
        }
        if (rows > static_cast<std::uint64_t>(MAX_SPAN_SECONDS / static_cast<std::int64_t>(step * stepsPerRow))) {
            return "an archive of no sane span";
        }
        if (currentRow >= rows) {
            return "a row pointer outside its archive";
        }
        archive.rows = static_cast<std::int64_t>(rows);
        archive.stepsPerRow = static_cast<std::int64_t>(stepsPerRow);
        archive.currentRow = static_cast<std::int64_t>(currentRow);
        archive.offset = static_cast<std::int64_t>(offset);
        offset += rows * rowSize;
    }
    // Bytes after the last row are no refusal: rrdtool's restore over a larger file leaves that
    // file's tail behind its own rows, and librrd reads such a file.
    header = std::move(read);
    return nullptr;
}

StatusCode File::ReadHeader(Header& header) const
{
    const char* why = ParseHeader(header);
    if (why == nullptr) {
        return Code::OK;
    }
    if (why == UNREADABLE) {
        return Code::UNREADABLE_FILE;
    }
    // An update rewrites the header in place under its lock, and passes through states no file is
    // left in (a row pointer one past its archive, before it wraps): a header caught so while a
    // writer is under way, or that reads otherwise a moment later, is a write, not a broken file.
    if (Writing()) {
        return Code::FILE_BUSY;
    }
    const char* still = ParseHeader(header);
    if (still == nullptr) {
        return Code::OK;
    }
    if (std::strcmp(still, why) != 0) {
        return Code::FILE_BUSY;
    }
    return Refuse(path, why);
}

StatusCode File::ReadRows(const Header& header, std::size_t index, std::int64_t from, std::int64_t to,
                          Rows& rows) const
{
    if (header.dataSources.size() != 1 || index >= header.archives.size()) {
        return Code::CORRUPT_FILE;
    }
    const Archive& archive = header.archives[index];
    const std::int64_t step = header.RowStep(archive);
    const std::int64_t newest = header.NewestRow(archive);
    const std::int64_t oldest = header.OldestRow(archive);
    rows.step = step;
    rows.values.clear();
    const std::int64_t first = std::max(from, oldest);
    const std::int64_t last = std::min(to, newest);
    rows.first = first;
    if (first > last) {
        return Code::OK;
    }
    const auto count = static_cast<std::size_t>((last - first) / step + 1);
    rows.values.resize(count);
    // The newest row lies at currentRow; the rows before it wrap around the archive's end.
    std::int64_t position = (archive.currentRow + 1 + (first - oldest) / step) % archive.rows;
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t run = std::min(static_cast<std::int64_t>(count - done), archive.rows - position);
        const std::int64_t offset = archive.offset + position * static_cast<std::int64_t>(VALUE_SIZE);
        if (!ReadAt(rows.values.data() + done, static_cast<std::size_t>(run) * VALUE_SIZE, offset)) {
            return Refuse(path, "rows missing, the file was cut short");
        }
        done += static_cast<std::size_t>(run);
        position = 0;
    }
    for (double& value : rows.values) {
        if (std::isinf(value)) {
            value = std::numeric_limits<double>::quiet_NaN();
        }
    }
    return Code::OK;
}

bool File::Writing() const
{
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(descriptor, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
}

bool File::Unchanged(const Header& header) const
{
    // Checked first: an update writes its rows and then the header, all under its lock, so a
    // writer that is not under way now either finished before the header below is read (which
    // then differs) or starts after every row we read.
    if (Writing()) {
        return false;
    }
    // Programs that write without the lock (a copy over the file) change its size or time.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || status.st_size != header.size ||
        Nanoseconds(status.st_ctim) != header.changed) {
        return false;
    }
    unsigned char stack[1024];
    std::vector<unsigned char> heap;
    unsigned char* now = stack;
    if (header.state.size() > sizeof stack) {
        heap.resize(header.state.size());
        now = heap.data();
    }
    return ReadAt(now, header.state.size(), header.stateOffset) &&
           std::memcmp(now, header.state.data(), header.state.size()) == 0;
}

std::int64_t RequestedStep(const Header& header, const std::string& cf, std::int64_t commonStep, std::int64_t start)
{
    std::int64_t best = 0;
    for (const Archive& archive : header.archives) {
        const std::int64_t step = header.RowStep(archive);
        if (archive.cf != cf || commonStep % step != 0 || step <= best) {
            continue;
        }
        if (header.OldestRow(archive) - step <= start) {
            best = step;
        }
    }
    return best > 0 ? best : commonStep;
}

int ChooseArchive(const Header& header, const std::string& cf, std::int64_t start, std::int64_t step)
{
    int full = -1;
    int partial = -1;
    std::int64_t fullDifference = 0;
    std::int64_t partialDifference = 0;
    std::int64_t partialStart = 0;
    for (std::size_t i = 0; i < header.archives.size(); ++i) {
        const Archive& archive = header.archives[i];
        if (archive.cf != cf) {
            continue;
        }
        const std::int64_t rowStep = header.RowStep(archive);
        const std::int64_t held = header.OldestRow(archive) - rowStep;
        const std::int64_t difference = step > rowStep ? step - rowStep : rowStep - step;
        if (held <= start) {
            if (full < 0 || difference < fullDifference) {
                full = static_cast<int>(i);
                fullDifference = difference;
            }
        } else if (partial < 0 || held < partialStart || (held == partialStart && difference < partialDifference)) {
            partial = static_cast<int>(i);
            partialStart = held;
            partialDifference = difference;
        }
    }
    return full >= 0 ? full : partial;
}

}  // namespace nuvl::TimeSeriesDatabase::RrdFile
