/*
 * Decides whether a name is a well-formed measurement id by asking VerdanId.
 */
#include "timeseries/file_helper.h"

#include "verdan/verdan_id.h"

namespace nuvl::TimeSeriesDatabase::Rrd {

bool FileHelper::IsVerdanIdValid(const std::string& id)
{
    return nuvl::Verdan::VerdanId::IsValid(id);
}

}  // namespace nuvl::TimeSeriesDatabase::Rrd
