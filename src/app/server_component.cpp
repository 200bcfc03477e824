/*
 * Connects the extension to the head and later stops that connection, both through a connector
 * owned elsewhere. Start returns the connector's code, on which Application decides whether to
 * start the bus.
 */
#include "app/server_component.h"

#include "core/root_logger.h"
#include "services/query/names.h"
#include "vocabulary/shared_constants.h"

namespace nuvl::VerdanExtensionHistorization::VerdanExtension {

namespace {
const nlohmann::json NULL_JSON = nullptr;
const std::string CLASS_NAME = "VerdanExtension::Component";
}  // namespace

// Keeps the address of the caller's connector, which must outlive this component.
Component::Component(nuv::kelm::VerdanConnector& connector) : connector(&connector) {}

nuv::kelm::StatusCode Component::Start()
{
    NUVL_LOG(7, "[%lu][%s][trace] %s: Start ZMQ server", "Start");
    const nuv::kelm::StatusCode status =
        connector->ConnectToHead(VerdanService::Query::MODULE_NAME, VerdanService::Query::EXTENSION_NAME,
                                 nuv::kelm::ipc::ServerType(0));
    // Logged after a failed connection too; the status in the text tells the two cases apart.
    NUVL_LOG(7, "[%lu][%s][trace] %s: ZMQ server started, status=%s", "Start",
             nuv::kelm::ConvertStatusCodeToString(status).c_str());
    return status;
}

void Component::Stop()
{
    NUVL_LOG(7, "[%lu][%s][trace] %s: Stop ZMQ server", "Stop");
    connector->Stop();
    NUVL_LOG(7, "[%lu][%s][trace] %s: ZMQ server stopped. Thread execution has completed", "Stop");
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanExtension
