/*
 * Renders a date or both ends of a window as text, building the window from the single-date form
 * so that both read alike.
 */
#include "services/query/time_window_text.h"

#include "timeseries/date_text.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService {

std::string DateToString(const nuvl::TimeSeriesDatabase::Date::Date& date)
{
    return nuvl::TimeSeriesDatabase::Date::ToText(date);
}

std::string TimeWindowToString(const nuvl::TimeSeriesDatabase::TimeWindow& window)
{
    return DateToString(window.start) + " - " + DateToString(window.end);
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService
