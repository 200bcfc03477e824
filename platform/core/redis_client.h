#pragma once
// The store is handed a Redis client; the stand-in store makes no Redis call, so the client
// only keeps what it was built with.
#include <string>

namespace nuv::kelm {

class RedisClientInterface {
public:
    virtual ~RedisClientInterface() = default;
};

class RedisClient : public RedisClientInterface {
public:
    RedisClient(int database, const std::string& name) : database(database), name(name) {}
    int Database() const { return database; }
    const std::string& Name() const { return name; }

private:
    int database;
    std::string name;
};

}  // namespace nuv::kelm
