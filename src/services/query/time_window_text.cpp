#include "services/query/time_window_text.h"

#include <cctz/time_zone.h>

#include <chrono>

namespace nuvl::VerdanExtensionHistorization::VerdanService {

std::string DateToString(const nuvl::TimeSeriesDatabase::Date::Date& date)
{
    const cctz::time_point<cctz::seconds> instant{cctz::seconds{date.seconds}};
    return cctz::format(nuvl::TimeSeriesDatabase::Date::Date::DATE_TIME_PATTERN_WITH_UTC_OFFSET, instant,
                        date.timeZone);
}

std::string TimeWindowToString(const nuvl::TimeSeriesDatabase::TimeWindow& window)
{
    return DateToString(window.start) + " - " + DateToString(window.end);
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService
