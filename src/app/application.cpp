/*
 * Builds the service's object graph, brings it up, waits for it and reports how it ended.
 * __Initialize registers the stop signal and prepares the bus and the health client; __Start
 * starts the server, then the bus, connects the health client and waits in Join on the bus
 * component's thread. __Stop publishes a state through the health client if threadsMonitor or
 * HasError reports a failure, then disconnects.
 */
#include "app/application.h"

#include <pthread.h>

#include "app/identity.h"
#include "core/root_logger.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization {
namespace {

const nlohmann::json NULL_JSON;
const std::string REDIS_CLIENT_NAME = "TimeSeriesDb";
const std::string CLASS_NAME = "Application";

}  // namespace

// Members are built in the order application.h declares them, whatever the order written here, so
// each argument must be a member declared earlier, as database is before queryHandler.
Application::Application()
    : signals(),
      threadsMonitor(signals),
      healthStateClient(MQTT_CLIENT_NAME),
      autoDiagnosticService(),
      firstConnectionSettings(13),
      secondConnectionSettings(15),
      dataManagerService(firstConnectionSettings),
      fileSystem(),
      redisClient(4, REDIS_CLIENT_NAME),
      rrdClient(),
      database(TIME_SERIES_DATABASE_PATH, fileSystem, redisClient, rrdClient),
      queryHandler(database),
      databaseManager(database),
      listingService(databaseManager),
      listingHandler(listingService),
      requestHandler(autoDiagnosticService, queryHandler, listingHandler),
      services(firstConnectionSettings, secondConnectionSettings, requestHandler),
      connector(services),
      serverComponent(connector),
      busComponent(APPLICATION_NAME, threadsMonitor, serverComponent)
{
    NUVL_LOG(5, "[%lu][%s] >>>>>>>>>> Create application %s", APPLICATION_NAME.c_str());
}

nuv::kelm::StatusCode Application::__Configure()
{
    NUVL_LOG(5, "[%lu][%s] %s: Configure Application", "__Configure");
    return 0;
}

nuv::kelm::StatusCode Application::__Initialize()
{
    NUVL_LOG(5, "[%lu][%s] %s: Initialize Components", "__Initialize");
    // Registration comes first: if it fails, the bus and the health client are left uninitialized.
    nuv::kelm::StatusCode status = nuvl::Threading::StopSignal::Register();
    if (status != 0) {
        return status;
    }
    status = busComponent.Initialize();
    if (status != 0) {
        return status;
    }
    // The cast makes the name Initialize be looked up in MqttClientComponent rather than in the
    // health client's own class.
    static_cast<nuvl::Mqtt::Client::MqttClientComponent&>(healthStateClient).Initialize();
    return 0;
}

nuv::kelm::StatusCode Application::__Start()
{
    NUVL_LOG(7, "[%lu][%s][trace] %s: Start Components", "__Start");
    nuv::kelm::StatusCode status = serverComponent.Start();
    // The bus is started only once the server is up; otherwise its start is skipped and the
    // server's code is kept.
    if (status == 0) {
        status = busComponent.Start();
    }
    // Done after a failed start too: __Stop publishes the failure state through this client.
    healthStateClient.Connect(nuvl::Mqtt::Client::MqttClientComponent::MQTT_CONNECTION_TIMEOUT);
    if (status != 0) {
        NUVL_LOG(3, "[%lu][%s] Failed to start components, status=%s",
                 nuv::kelm::ConvertStatusCodeToString(status).c_str());
    } else {
        NUVL_LOG(7, "[%lu][%s][trace] Start-up sequence complete, status=%s",
                 nuv::kelm::ConvertStatusCodeToString(0).c_str());
    }
    // Reached on failure as well; the code returned below is that of the start-up, not that of the
    // join.
    Join();
    return status;
}

nuv::kelm::StatusCode Application::Join()
{
    NUVL_LOG(7, "[%lu][%s][trace] %s: Join components threads", "Join");
    return busComponent.JoinThread();
}

nuv::kelm::StatusCode Application::__Stop()
{
    NUVL_LOG(5, "[%lu][%s] %s: Stop application", "__Stop");
    nuv::kelm::StatusCode result = 0;
    // Either source is enough to make the result 1; with neither, 0 is returned.
    if (threadsMonitor.HasFailure() || HasError()) {
        healthStateClient.PublishClientHealthState(4);
        // The wait comes before the Disconnect below, which could otherwise end the connection
        // with the state still unsent.
        static_cast<nuvl::Mqtt::Client::MqttClientComponent&>(healthStateClient).WaitingForPublish(50);
        NUVL_LOG(3, "[%lu][%s] %s: Exit application with failure", "__Stop");
        result = 1;
    } else {
        NUVL_LOG(5, "[%lu][%s] %s: Exit application properly", "__Stop");
    }
    healthStateClient.Disconnect();
    NUVL_LOG(5, "[%lu][%s] <<<<<<<<<< Application '%s' is EXITING", APPLICATION_NAME.c_str());
    return result;
}

}  // namespace nuvl::VerdanExtensionHistorization
