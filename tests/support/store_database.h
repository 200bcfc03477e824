#pragma once
// The real database over a temporary store, built as the service builds it.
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
};

}  // namespace nuvl::Testing
