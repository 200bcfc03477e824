#pragma once
// The MQTT health client: publishes the extension's health sub-state, retained at QoS 1, on
// mqtt/health/<client id>. An unreachable broker costs only the publication.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"

namespace nuvl::Mqtt::Message {
using HealthSubState = std::int32_t;
}

namespace nuvl::Mqtt::Client {

class MqttClientComponent {
public:
    static const std::chrono::milliseconds MQTT_CONNECTION_TIMEOUT;

    explicit MqttClientComponent(const std::string& clientId);
    virtual ~MqttClientComponent();
    MqttClientComponent(const MqttClientComponent&) = delete;
    MqttClientComponent& operator=(const MqttClientComponent&) = delete;

    nuv::kelm::StatusCode Initialize();
    // Waits up to timeout (in units of 10 ms) for the publications in flight to be acknowledged.
    nuv::kelm::StatusCode WaitingForPublish(std::uint16_t timeout);

protected:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

class HealthStatePublisher {
public:
    virtual ~HealthStatePublisher() = default;
    virtual nuv::kelm::StatusCode PublishClientHealthState(nuvl::Mqtt::Message::HealthSubState subState) = 0;
};

class HealthStateMqttClient : public HealthStatePublisher, public MqttClientComponent {
public:
    explicit HealthStateMqttClient(const std::string& clientId);
    nuv::kelm::StatusCode Connect(const std::chrono::milliseconds& timeout);
    nuv::kelm::StatusCode Disconnect();
    nuv::kelm::StatusCode PublishClientHealthState(nuvl::Mqtt::Message::HealthSubState subState) override;

private:
    bool reportOnFailureOnly = true;
};

}  // namespace nuvl::Mqtt::Client
