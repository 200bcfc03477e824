#pragma once
// What the store asks of a measurement's name before it looks for its file.
#include <string>

namespace nuvl::TimeSeriesDatabase::Rrd {

class FileHelper {
public:
    // Whether id is a measurement's id: only such a name becomes a file name in the store.
    static bool IsVerdanIdValid(const std::string& id);
};

}  // namespace nuvl::TimeSeriesDatabase::Rrd
