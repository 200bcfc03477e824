#pragma once
// RRD files read with pread, not through librrd: librrd maps the whole file on every call, trusts
// the header's numbers, and dies of SIGBUS when another program cuts the file short under it.
// Here the header is checked against what the file can hold before anything is read from it, and a
// read that finds the file shorter than it was is a code.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "timeseries/date.h"

namespace nuvl::TimeSeriesDatabase::RrdFile {

struct Archive {
    std::string cf;                // consolidation: "AVERAGE", "LAST", ...
    std::int64_t stepsPerRow = 0;  // base steps per row
    std::int64_t rows = 0;
    std::int64_t currentRow = 0;   // index of the newest row
    std::int64_t offset = 0;       // byte offset of the archive's first row
};

struct Header {
    std::int64_t step = 0;        // base step, seconds
    std::int64_t lastUpdate = 0;  // seconds
    // The file's status change time, nanoseconds: every write sets it, and no program can set it
    // back as it can the modification time.
    std::int64_t changed = 0;
    // The change time lay far enough behind the clock when it was read that any later write to
    // the file gives it another one, even on a file system that keeps times to the second.
    bool settled = false;
    std::int64_t size = 0;        // the file's size, bytes
    std::vector<std::string> dataSources;
    std::vector<std::string> dataSourceTypes;  // "GAUGE", "COUNTER", ...
    std::vector<Archive> archives;
    // The bytes that every update rewrites (last update, consolidation state, row pointers) and
    // where they lie: the same bytes after a read show that no update came between.
    std::int64_t stateOffset = 0;
    std::vector<unsigned char> state;

    std::int64_t RowStep(const Archive& archive) const { return step * archive.stepsPerRow; }
    // End of the archive's newest row.
    std::int64_t NewestRow(const Archive& archive) const;
    // End of the archive's oldest row.
    std::int64_t OldestRow(const Archive& archive) const;
};

// Rows of one archive: values[k] holds the value of (first + k*step - step, first + k*step].
struct Rows {
    std::int64_t step = 0;
    std::int64_t first = 0;
    std::vector<double> values;

    // The value of the row ending at t; NaN for a row not read or off the row grid.
    double At(std::int64_t t) const;
    // The mean of the known values of the rows read that end in (from, to]; NaN when there are none.
    double MeanAfter(std::int64_t from, std::int64_t to) const;
};

class File {
public:
    // NO_SUCH_DATA_SOURCE when there is no such regular file, UNREADABLE_FILE when it cannot be opened.
    static nuv::kelm::StatusCode Open(const std::string& path, std::unique_ptr<File>& file);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // The header as it is now; CORRUPT_FILE, with a log line, when it claims what cannot be true;
    // FILE_BUSY when it was caught in the middle of an update, to be read again.
    nuv::kelm::StatusCode ReadHeader(Header& header) const;
    // The values of a one-source file in the rows of header.archives[archive] that end in
    // [from, to], both multiples of the archive's row step; rows the archive does not hold are not
    // read (Rows::At answers NaN for them). An infinity that librrd stored is read as NaN: no
    // answer can carry it. CORRUPT_FILE when the file no longer holds the rows.
    nuv::kelm::StatusCode ReadRows(const Header& header, std::size_t archive, std::int64_t from, std::int64_t to,
                                   Rows& rows) const;

    // Whether the file is still in the state that header was read from: no writer holds its lock
    // (an update is under way), and its size, change time and update state are those of the
    // header. Reads made after the header and before this answers true come from that one state.
    // Takes no lock, so a writer never waits.
    bool Unchanged(const Header& header) const;

    const std::string& Path() const { return path; }
    dev_t Device() const { return device; }
    ino_t Inode() const { return inode; }
    // The file's birth time in nanoseconds, where the file system keeps one; else 0. A file
    // deleted and made anew may get the inode number back, but not this.
    std::int64_t Born() const { return born; }

private:
    File(int descriptor, std::string path, dev_t device, ino_t inode, std::int64_t born);
    bool ReadAt(void* buffer, std::size_t size, std::int64_t offset) const;
    // Null when the header read was whole and sane, else why not.
    const char* ParseHeader(Header& header) const;
    // Whether a writer holds the file's lock: an update is under way.
    bool Writing() const;

    int descriptor;
    std::string path;
    dev_t device;
    ino_t inode;
    std::int64_t born;
};

// The archive of consolidation cf that a fetch of (start, ...] at step reads, as librrd chooses among
// the archives of that one consolidation: the one holding start whose row step is closest to step;
// else the one that holds the most of the window. -1 when the file keeps no archive of cf.
int ChooseArchive(const Header& header, const std::string& cf, std::int64_t start, std::int64_t step);

// The step a fetch asks for, given commonStep on which every bucket boundary falls: that of the
// coarsest archive of cf whose rows fall on every boundary and that holds start; otherwise
// commonStep itself, and ChooseArchive takes the closest.
std::int64_t RequestedStep(const Header& header, const std::string& cf, std::int64_t commonStep, std::int64_t start);

}  // namespace nuvl::TimeSeriesDatabase::RrdFile
