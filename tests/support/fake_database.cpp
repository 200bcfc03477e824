/*
 * Answers data source look-ups and fetches from values a test sets in memory, and counts what was
 * asked. A test fills `sources`; a look-up then creates a heap object holding its own copy of the
 * entry, and its fetches append the copied points and record their window and interval. The
 * database and the objects it hands out share one set of counters through a shared pointer.
 */
#include "support/fake_database.h"

#include <utility>

namespace nuvl::Testing {

FakeDataSource::FakeDataSource(FakeSource source, std::shared_ptr<FakeCalls> calls)
    : source(std::move(source)), calls(std::move(calls))
{
    // The parameter of the same name has been moved from and hides the member, so without `this->`
    // this would go through a null pointer.
    ++this->calls->sourcesAlive;
}

FakeDataSource::~FakeDataSource() { --calls->sourcesAlive; }

nuv::kelm::StatusCode FakeDataSource::GetFirstTimestamp(long long& seconds)
{
    // A failing code leaves the caller's value untouched.
    if (source.firstTimestampCode == nuv::kelm::Code::OK) {
        seconds = source.firstTimestamp;
    }
    return source.firstTimestampCode;
}

nuv::kelm::StatusCode FakeDataSource::GetLastTimestamp(long long& seconds)
{
    seconds = source.firstTimestamp;
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode FakeDataSource::GetRowCount(unsigned long& rows)
{
    rows = source.points.size();
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode FakeDataSource::GetSamplingPeriod(nuvl::TimeSeriesDatabase::QueryInterval& period)
{
    if (source.samplingPeriodCode == nuv::kelm::Code::OK) {
        period = source.samplingPeriod;
    }
    return source.samplingPeriodCode;
}

nuv::kelm::StatusCode FakeDataSource::FetchAverage(const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                                   nuvl::TimeSeriesDatabase::QueryInterval interval,
                                                   std::vector<nuvl::TimeSeriesDatabase::DataPoint>& points)
{
    // Counted before the outcome is known, so failing fetches count too.
    ++calls->fetchAverage;
    calls->lastWindow = window;
    calls->lastInterval = interval;
    // Points already in the caller's vector stay in front; nothing is cleared.
    points.insert(points.end(), source.points.begin(), source.points.end());
    return source.fetchCode;
}

nuv::kelm::StatusCode FakeDataSource::FetchDelta(const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                                 nuvl::TimeSeriesDatabase::QueryInterval interval,
                                                 std::vector<nuvl::TimeSeriesDatabase::DataPoint>& points)
{
    ++calls->fetchDelta;
    calls->lastWindow = window;
    calls->lastInterval = interval;
    points.insert(points.end(), source.points.begin(), source.points.end());
    return source.fetchCode;
}

// DatabaseParts is the first base, so the file system and clients exist before the database base
// receives them, and outlive it at destruction.
FakeDatabase::FakeDatabase()
    : DatabaseParts(),
      nuvl::TimeSeriesDatabase::Rrd::Database("/fake-time-series", DatabaseParts::fileSystem,
                                            DatabaseParts::redisClient, DatabaseParts::rrdClient)
{
}

FakeDatabase::~FakeDatabase() = default;

nuv::kelm::StatusCode FakeDatabase::ListDataSources(std::set<std::string>& names)
{
    if (listCode != nuv::kelm::Code::OK) {
        return listCode;
    }
    for (const auto& entry : sources) {
        names.insert(entry.first);
    }
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode FakeDatabase::CheckDataSource(std::string name)
{
    ++calls->checkDataSource;
    // A set failure wins over the entry: even an id present in `sources` answers it.
    if (lookUpFailure != nuv::kelm::Code::OK) {
        return lookUpFailure;
    }
    return sources.count(name) != 0 ? nuv::kelm::Code::OK : missingCode;
}

nuv::kelm::StatusCode FakeDatabase::GetDataSource(const std::string& name,
                                                  nuvl::TimeSeriesDatabase::DataSource*& dataSource)
{
    ++calls->getDataSource;
    nuvl::TimeSeriesDatabase::NumericalDataSource* numerical = nullptr;
    const nuv::kelm::StatusCode code = GetNumericalDataSource(name, numerical);
    // The inner look-up counted itself; taking that back leaves one GetDataSource call as 1 and 0,
    // not 1 and 1.
    --calls->getNumericalDataSource;
    // On a failure with nothing handed over this sets the caller's pointer to null, whereas
    // GetNumericalDataSource leaves it as it was.
    dataSource = numerical;
    return code;
}

nuv::kelm::StatusCode FakeDatabase::GetNumericalDataSource(const std::string& name,
                                                           nuvl::TimeSeriesDatabase::NumericalDataSource*& dataSource)
{
    ++calls->getNumericalDataSource;
    const auto found = sources.find(name);
    if (lookUpFailure != nuv::kelm::Code::OK) {
        if (handOverOnFailure) {
            // An id without an entry still gets an object, built from a default FakeSource.
            dataSource = new FakeDataSource(found != sources.end() ? found->second : FakeSource{}, calls);
        }
        return lookUpFailure;
    }
    if (found == sources.end()) {
        return missingCode;
    }
    // Later changes to the entry do not reach this object, which counts in sourcesAlive until it
    // is deleted.
    dataSource = new FakeDataSource(found->second, calls);
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::Testing
