/*
 * Turns the texts of a request into checked values for a query: window, measurement
 * characteristics, interval and rounding strategy. Dates are parsed in the named time zone and
 * verified before a window is formed. The window's start may then move to the first stored sample,
 * and whether it moved decides the rounding strategy. The interval search takes both window and
 * strategy as input, so it has to follow that step to work on the shortened window. Database,
 * interval helper and consolidation are set at construction and not replaced afterwards.
 */
#include "services/query/parameters_builder.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <memory>

#include "core/root_logger.h"
#include "measurement/characteristics.h"
#include "services/query/parameters_validator.h"
#include "services/query/time_window_text.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

namespace {
const std::string CLASS_NAME = "Query::ParametersBuilder";

// After a start moved to the first stored sample, both ends round up so that the window
// begins on the first bucket that holds data.
const nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy ADJUSTED_ROUNDING_STRATEGY{1, 1};
}  // namespace

ParametersBuilder::ParametersBuilder(nuvl::TimeSeriesDatabase::Rrd::Database& database,
                                     nuvl::TimeSeriesDatabase::Consolidation consolidation)
    : database(database), intervalHelper(database), consolidation(consolidation)
{
}

void ParametersBuilder::CheckMeasurementQueryable(Measurement::Entity& entity)
{
    // Codes other than OK all become false and are not kept, so the caller cannot tell an unknown
    // measurement from a failed check.
    entity.queryable = database.CheckDataSource(entity.measurementId) == nuv::kelm::Code::OK;
}

// OK means that the measurement exists and is numerical, not that it can be queried; callers have
// to read entity.queryable for that.
nuv::kelm::StatusCode ParametersBuilder::BuildMeasurementParameter(Measurement::Entity& entity)
{
    Measurement::Characteristics characteristics(0, true);
    const nuv::kelm::StatusCode code =
        Measurement::Characteristics::FindByMeasurementId(entity.measurementId, characteristics);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    // Kinds 1 and 2 pass. The entity has not been written yet, so a rejected measurement leaves it
    // unchanged.
    if (characteristics.kind != 1 && characteristics.kind != 2) {
        NUVL_LOG(3, "[%lu][%s] %s: measurement '%s' is not a numerical measurement, reject the query",
                 "BuildMeasurementParameter", nuvl::Log::Bounded(entity.measurementId).c_str());
        return nuv::kelm::Code::INVALID_VALUE;
    }
    entity.characteristics.kind = characteristics.kind;
    entity.characteristics.continuous = characteristics.continuous;
    CheckMeasurementQueryable(entity);
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode ParametersBuilder::GetIntervalFromString(const std::string& name,
                                                               nuvl::TimeSeriesDatabase::QueryInterval& interval)
{
    return IntervalHelper::GetIntervalFromString(name, interval);
}

nuv::kelm::StatusCode ParametersBuilder::ComputeBestInterval(
    const nuvl::TimeSeriesDatabase::TimeWindow& window,
    const nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy& strategy, const std::string& measurementId,
    nuvl::TimeSeriesDatabase::QueryInterval& interval)
{
    NUVL_LOG(6, "[%lu][%s] %s: Compute best interval", "ComputeBestInterval");
    return intervalHelper.ComputeBestInterval(window, strategy, measurementId, interval);
}

nuv::kelm::StatusCode ParametersBuilder::VerifyDate(const std::string& text, const std::string& timeZoneName,
                                                    nuvl::TimeSeriesDatabase::Date::Date& date)
{
    // Whatever code the date reports is replaced by INVALID_VALUE.
    if (date.Initialize(text, timeZoneName) != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Failed to initialize date", "VerifyDate");
        return nuv::kelm::Code::INVALID_VALUE;
    }
    const cctz::time_point<cctz::seconds> instant{cctz::seconds{date.seconds}};
    // The minute is taken in the date's own zone, not in UTC. In a zone at +05:30, 10:00 local
    // time is 04:30 UTC and passes, while 10:30 local time is 05:00 UTC and is refused.
    const int minute = date.timeZone.lookup(instant).cs.minute();
    if (minute != 0) {
        NUVL_LOG(3, "[%lu][%s] %s: Nb minutes of date in local time should be 0 instead of %d", "VerifyDate",
                 minute);
        return nuv::kelm::Code::INVALID_VALUE;
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode ParametersBuilder::VerifyStartDate(const std::string& text, const std::string& timeZoneName,
                                                         nuvl::TimeSeriesDatabase::Date::Date& date)
{
    const nuv::kelm::StatusCode code = VerifyDate(text, timeZoneName, date);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    // The date is already filled in at this point, even if this check then refuses it.
    return ParametersValidator::VerifyStartTime(date);
}

nuv::kelm::StatusCode ParametersBuilder::BuildTimeWindow(const std::string& startText, const std::string& endText,
                                                         const std::string& timeZoneName,
                                                         nuvl::TimeSeriesDatabase::TimeWindow& window)
{
    nuvl::TimeSeriesDatabase::Date::Date start;
    // The start is checked completely before the end is parsed, so when both are wrong the caller
    // gets the code of the start.
    nuv::kelm::StatusCode code = VerifyDate(startText, timeZoneName, start);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    code = ParametersValidator::VerifyStartTime(start);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    nuvl::TimeSeriesDatabase::Date::Date end;
    // The end does not go through VerifyStartTime; beyond being a valid date, it is judged only
    // together with the start in VerifyTimeWindow.
    if (VerifyDate(endText, timeZoneName, end) != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Failed to initialize end date", "BuildTimeWindow");
        return nuv::kelm::Code::INVALID_VALUE;
    }
    code = ParametersValidator::VerifyTimeWindow(start, end);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    window.start = start;
    window.end = end;
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode ParametersBuilder::GetFirstTimestamp(const std::string& measurementId, long long& first)
{
    nuvl::TimeSeriesDatabase::DataSource* handedOver = nullptr;
    nuv::kelm::StatusCode code = database.GetDataSource(measurementId, handedOver);
    // Takes ownership before the code is tested, so an object handed over along with a failure is
    // released too.
    const std::unique_ptr<nuvl::TimeSeriesDatabase::DataSource> dataSource(handedOver);
    if (code == nuv::kelm::Code::OK) {
        // Asks for the first sample of this builder's consolidation.
        code = dataSource->GetFirstTimestamp(consolidation, first);
    }
    return code;
}

nuv::kelm::StatusCode ParametersBuilder::AdjustToFirstTimestamp(const std::string& measurementId,
                                                                nuvl::TimeSeriesDatabase::TimeWindow& window,
                                                                bool& adjusted)
{
    long long first = 0;
    const nuv::kelm::StatusCode code = GetFirstTimestamp(measurementId, first);
    // Set before the early return so that the flag has a defined value on each path, failures
    // included.
    adjusted = false;
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    // A start equal to the first sample stays. With the first sample at 1000, a start of 1000 is
    // kept, while a start of 400 moves to 1000 if the end lies later.
    if (!(window.start.seconds < first)) {
        return nuv::kelm::Code::OK;
    }
    nuvl::TimeSeriesDatabase::Date::Date firstDate;
    // Uses the zone of the old start, so moving the start does not change the window's time zone.
    if (firstDate.Initialize(first, window.start.timeZone.name()) != nuv::kelm::Code::OK) {
        NUVL_LOG(3, "[%lu][%s] %s: Failed to convert first timestamp", "AdjustToFirstTimestamp");
        return nuv::kelm::Code::INTERNAL_FAILURE;
    }
    // Equality counts as well: with start 1000, first sample 5000 and end 5000, the moved window
    // would be empty. The window is left unmoved, and HandleDataQuery answers this code with an OK
    // status and an empty list.
    if (firstDate.seconds >= window.end.seconds) {
        NUVL_LOG(6,
                 "[%lu][%s] %s: Unable to adjust start date: adjusted start date [%s] greater or equal to end date "
                 "[%s]",
                 "AdjustToFirstTimestamp", DateToString(firstDate).c_str(), DateToString(window.end).c_str());
        return nuv::kelm::Code::NOTHING_TO_QUERY;
    }
    NUVL_LOG(6, "[%lu][%s] %s: Adjust start date from [%s] to [%s] to avoid NaN values", "AdjustToFirstTimestamp",
             DateToString(window.start).c_str(), DateToString(firstDate).c_str());
    // This date has not passed VerifyDate, so the start may now lie at a minute other than 0; the
    // rounding strategy chosen in BuildRoundingStrategy takes account of the move.
    window.start = firstDate;
    adjusted = true;
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode ParametersBuilder::BuildRoundingStrategy(
    const std::string& measurementId, nuvl::TimeSeriesDatabase::TimeWindow& window,
    nuvl::TimeSeriesDatabase::TimeWindowHelper::RoundingStrategy& strategy)
{
    bool adjusted = false;
    const nuv::kelm::StatusCode code = AdjustToFirstTimestamp(measurementId, window, adjusted);
    if (code != nuv::kelm::Code::OK) {
        return code;
    }
    // Written only on success. The window passed in may have changed by now, so window and
    // strategy have to be used together.
    strategy = adjusted ? ADJUSTED_ROUNDING_STRATEGY : nuvl::TimeSeriesDatabase::TimeWindowHelper::DEFAULT_ROUNDING_STRATEGY;
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
