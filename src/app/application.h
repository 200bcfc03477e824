/*
 * Declares the object that holds the service together: its members form the object graph, wired to
 * each other in the constructor, and its protected overrides are the lifecycle steps. On the
 * request side, connector is given services, services is given requestHandler, and requestHandler
 * dispatches to the query, listing and diagnostic objects.
 */
#pragma once
#include "app/auto_diagnostic.h"
#include "app/request_handler.h"
#include "app/server_component.h"
#include "core/file_system.h"
#include "core/redis_client.h"
#include "database/manager.h"
#include "dbus/component.h"
#include "graph/connection.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/threading.h"
#include "mqtt/health_client.h"
#include "services/list/handler.h"
#include "services/list/service.h"
#include "services/query/handler.h"
#include "timeseries/rrd_database.h"

namespace nuvl::VerdanExtensionHistorization {

// Owns every object that lives for the whole run, in the order in which they depend on each other.
class Application : public nuvl::LifecycleInterface {
public:
    Application();
    ~Application() override = default;
    // A copy would refer to the other instance's members, as databaseManager does to its database.
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

protected:
    nuv::kelm::StatusCode __Configure() override;
    nuv::kelm::StatusCode __Initialize() override;
    nuv::kelm::StatusCode __Start() override;
    nuv::kelm::StatusCode __Stop() override;

private:
    nuv::kelm::StatusCode Join();

    // Order matters from here down: members are built top to bottom and destroyed bottom to top,
    // so one moved above an object it uses would be handed something not yet built.
    nuvl::Threading::Signals signals;
    nuvl::Threading::ThreadsMonitor threadsMonitor;
    nuvl::Mqtt::Client::HealthStateMqttClient healthStateClient;
    AutoDiagnostic::Service autoDiagnosticService;
    nuv::kelm::VerdanConnectionSettings firstConnectionSettings;
    nuv::kelm::VerdanConnectionSettings secondConnectionSettings;
    nuv::kelm::VerdanKelmExtensionDataManagerService dataManagerService;
    nuvl::Utilities::FileSystem fileSystem;
    nuv::kelm::RedisClient redisClient;
    nuvl::TimeSeriesDatabase::RrdClient rrdClient;
    // Shared by queryHandler and databaseManager, so queries and listings work on the same store.
    nuvl::TimeSeriesDatabase::Rrd::Database database;
    VerdanService::Query::Handler queryHandler;
    Database::Manager databaseManager;
    VerdanService::ListHistorizedEntities::Service listingService;
    VerdanService::ListHistorizedEntities::Handler listingHandler;
    VerdanExtension::Handler requestHandler;
    nuv::kelm::VerdanExtension::Services services;
    nuv::kelm::VerdanConnector connector;
    VerdanExtension::Component serverComponent;
    // Declared last, so destroyed first, while the threadsMonitor and serverComponent it was given
    // still exist.
    nuvl::DBusService::Component busComponent;
};

}  // namespace nuvl::VerdanExtensionHistorization
