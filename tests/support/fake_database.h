#pragma once
// A store whose answers a test sets, for the failures that real files cannot produce.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/status.h"
#include "support/store_database.h"
#include "timeseries/date.h"
#include "timeseries/rrd_database.h"

namespace nuvl::Testing {

// What one fake data source answers.
struct FakeSource {
    nuv::kelm::StatusCode firstTimestampCode = 0;
    long long firstTimestamp = 0;
    nuv::kelm::StatusCode samplingPeriodCode = 0;
    nuvl::TimeSeriesDatabase::QueryInterval samplingPeriod = nuvl::TimeSeriesDatabase::ONE_MINUTE;
    nuv::kelm::StatusCode fetchCode = 0;
    // Appended by either fetch, also when fetchCode is a failure.
    std::vector<nuvl::TimeSeriesDatabase::DataPoint> points;
};

// What the fake saw; shared by the database and the sources it hands out.
struct FakeCalls {
    int checkDataSource = 0;
    int getDataSource = 0;
    int getNumericalDataSource = 0;
    int fetchAverage = 0;
    int fetchDelta = 0;
    int sourcesAlive = 0;  // handed out and not yet deleted
    nuvl::TimeSeriesDatabase::TimeWindow lastWindow;
    nuvl::TimeSeriesDatabase::QueryInterval lastInterval = nuvl::TimeSeriesDatabase::ONE_MINUTE;
};

class FakeDataSource : public nuvl::TimeSeriesDatabase::NumericalDataSource {
public:
    FakeDataSource(FakeSource source, std::shared_ptr<FakeCalls> calls);
    ~FakeDataSource() override;

    using NumericalDataSource::GetFirstTimestamp;
    nuv::kelm::StatusCode GetFirstTimestamp(long long& seconds) override;
    nuv::kelm::StatusCode GetLastTimestamp(long long& seconds) override;
    nuv::kelm::StatusCode GetRowCount(unsigned long& rows) override;
    nuv::kelm::StatusCode GetSamplingPeriod(nuvl::TimeSeriesDatabase::QueryInterval& period) override;
    nuv::kelm::StatusCode FetchAverage(const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                       nuvl::TimeSeriesDatabase::QueryInterval interval,
                                       std::vector<nuvl::TimeSeriesDatabase::DataPoint>& points) override;
    nuv::kelm::StatusCode FetchDelta(const nuvl::TimeSeriesDatabase::TimeWindow& window,
                                     nuvl::TimeSeriesDatabase::QueryInterval interval,
                                     std::vector<nuvl::TimeSeriesDatabase::DataPoint>& points) override;

private:
    FakeSource source;
    std::shared_ptr<FakeCalls> calls;
};

class FakeDatabase : private DatabaseParts, public nuvl::TimeSeriesDatabase::Rrd::Database {
public:
    FakeDatabase();
    ~FakeDatabase() override;

    // Answers every listed source; an id not in `sources` answers missingCode.
    nuv::kelm::StatusCode ListDataSources(std::set<std::string>& names) override;
    nuv::kelm::StatusCode CheckDataSource(std::string name) override;
    nuv::kelm::StatusCode GetDataSource(const std::string& name,
                                        nuvl::TimeSeriesDatabase::DataSource*& dataSource) override;
    nuv::kelm::StatusCode GetNumericalDataSource(const std::string& name,
                                                 nuvl::TimeSeriesDatabase::NumericalDataSource*& dataSource) override;

    std::map<std::string, FakeSource> sources;
    nuv::kelm::StatusCode missingCode = nuv::kelm::Code::NO_SUCH_DATA_SOURCE;
    nuv::kelm::StatusCode listCode = 0;
    // When set, the source look-ups fail with this code (and hand a source over all the same
    // when handOverOnFailure is true, to check that the caller deletes it).
    nuv::kelm::StatusCode lookUpFailure = 0;
    bool handOverOnFailure = false;
    std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>();
};

}  // namespace nuvl::Testing
