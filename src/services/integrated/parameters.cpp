/*
 * Grows the measurement list of an integrated query and compares two such queries field by field.
 */
#include "services/integrated/parameters.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery {

namespace {

// Both fields must match: 1000 seconds in one time zone differs from 1000 seconds in another.
bool SameDate(const nuvl::TimeSeriesDatabase::Date::Date& a, const nuvl::TimeSeriesDatabase::Date::Date& b)
{
    return a.seconds == b.seconds && a.timeZone == b.timeZone;
}

}  // namespace

// The new entry has an entity made from the id alone and a default time window; the caller fills
// the rest through the reference. Adding the same id twice gives two entries.
MeasurementParameter& Parameters::AddMeasurement(const std::string& measurementId)
{
    measurements.push_back(MeasurementParameter{Measurement::Entity(measurementId), {}});
    return measurements.back();
}

// Order counts: the list a, b is not equal to b, a.
bool Parameters::operator==(const Parameters& other) const
{
    // Equal sizes keep the index below valid for both vectors.
    if (measurements.size() != other.measurements.size()) {
        return false;
    }
    for (std::size_t i = 0; i < measurements.size(); ++i) {
        const MeasurementParameter& a = measurements[i];
        const MeasurementParameter& b = other.measurements[i];
        if (a.entity.characteristics.kind != b.entity.characteristics.kind ||
            a.entity.characteristics.continuous != b.entity.characteristics.continuous ||
            a.entity.measurementId != b.entity.measurementId || a.entity.queryable != b.entity.queryable ||
            !SameDate(a.timeWindow.start, b.timeWindow.start) || !SameDate(a.timeWindow.end, b.timeWindow.end)) {
            return false;
        }
    }
    return interval == other.interval;
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery
