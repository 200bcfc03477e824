#pragma once
// The real database over a temporary store, built as the service builds it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/file_system.h"
#include "core/redis_client.h"
#include "support/rrd_fixture.h"
#include "timeseries/rrd_database.h"

namespace nuvl::Testing {

// What a database keeps references to; a base class, so that it is built before the database.
struct DatabaseParts {
    nuvl::Utilities::FileSystem fileSystem;
    nuv::kelm::RedisClient redisClient{0, "test"};
    nuvl::TimeSeriesDatabase::RrdClient rrdClient;
};

// A fixture derives from this to reach `store` and `database` as its own members.
struct StoreDatabase : DatabaseParts {
    TempStore store;  // first: the database resolves its directory under the NUVL_ROOT set here
    nuvl::TimeSeriesDatabase::Rrd::Database database{TempStore::PlatformDirectory(), fileSystem, redisClient,
                                                     rrdClient};

    // The measurement's data source in db; null, and a failed expectation, when db refuses it.
    static std::unique_ptr<nuvl::TimeSeriesDatabase::NumericalDataSource> Source(
        nuvl::TimeSeriesDatabase::Rrd::Database& db, const std::string& id)
    {
        nuvl::TimeSeriesDatabase::NumericalDataSource* source = nullptr;
        EXPECT_EQ(db.GetNumericalDataSource(id, source), 0) << id;
        return std::unique_ptr<nuvl::TimeSeriesDatabase::NumericalDataSource>(source);
    }
};

}  // namespace nuvl::Testing
