#include "mqtt/health_client.h"

#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

namespace nuvl::Mqtt::Client {
namespace {

constexpr const char* DEFAULT_BROKER = "127.0.0.1:1883";
constexpr int KEEP_ALIVE_SECONDS = 30;
constexpr int QOS_AT_LEAST_ONCE = 1;
constexpr std::chrono::milliseconds WAIT_UNIT{10};
// How long one pass of the network loop may wait for traffic.
constexpr int LOOP_PASS_MS = 100;
constexpr std::chrono::seconds FIRST_RETRY_DELAY{1};
constexpr std::chrono::seconds LAST_RETRY_DELAY{30};
// How long Disconnect waits for a connected client's goodbye to go out.
constexpr std::chrono::seconds GOODBYE_BOUND{2};

struct Broker {
    std::string host;
    int port = 0;
};

bool BrokerFromEnvironment(Broker& broker)
{
    const char* text = std::getenv("NUVL_MQTT_BROKER");
    const std::string value = (text != nullptr && text[0] != '\0') ? text : DEFAULT_BROKER;
    const auto colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
        return false;
    }
    char* end = nullptr;
    const long port = std::strtol(value.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) {
        return false;
    }
    broker.host = value.substr(0, colon);
    broker.port = static_cast<int>(port);
    return true;
}

// A read's or a write's result, a connection closed by it counting as none.
int StillConnected(mosquitto* handle, int rc)
{
    return rc == MOSQ_ERR_SUCCESS && mosquitto_socket(handle) < 0 ? MOSQ_ERR_NO_CONN : rc;
}

// One pass of the network loop. libmosquitto's own mosquitto_loop waits with select, which cannot
// watch a descriptor numbered 1024 or more, and the server lets the process hold more than that.
int LoopPass(mosquitto* handle)
{
    const int socket = mosquitto_socket(handle);
    if (socket < 0) {
        return MOSQ_ERR_NO_CONN;
    }
    pollfd watched{socket, static_cast<short>(POLLIN | (mosquitto_want_write(handle) ? POLLOUT : 0)), 0};
    const int ready = ::poll(&watched, 1, LOOP_PASS_MS);
    if (ready < 0) {
        return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    }
    if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (const int rc = StillConnected(handle, mosquitto_loop_read(handle, 1)); rc != MOSQ_ERR_SUCCESS) {
            return rc;
        }
    }
    if ((watched.revents & POLLOUT) != 0) {
        if (const int rc = StillConnected(handle, mosquitto_loop_write(handle, 1)); rc != MOSQ_ERR_SUCCESS) {
            return rc;
        }
    }
    return mosquitto_loop_misc(handle);
}

void InitializeLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

const std::chrono::milliseconds MqttClientComponent::MQTT_CONNECTION_TIMEOUT{2000};

// The network loop runs on a thread of our own rather than libmosquitto's: that one reconnects
// with a blocking connect and cannot be stopped while a broker drops our packets, so stopping
// would wait for the kernel's connect timeout. Ours only ever connects without blocking.
// The callbacks below come from this thread.
struct MqttClientComponent::Impl {
    explicit Impl(const std::string& clientId) : clientId(clientId) {}

    ~Impl()
    {
        Stop();
        if (handle != nullptr) {
            mosquitto_destroy(handle);
        }
    }

    void StartLoop() { loop = std::thread([this] { RunLoop(); }); }

    void RunLoop()
    {
        std::chrono::seconds retryDelay = FIRST_RETRY_DELAY;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) {
                    return;
                }
            }
            if (LoopPass(handle) == MOSQ_ERR_SUCCESS) {
                std::lock_guard<std::mutex> lock(mutex);
                if (connected) {
                    retryDelay = FIRST_RETRY_DELAY;
                }
                continue;
            }
            // No connection, or it was lost: try again later, unless we are stopping.
            {
                std::unique_lock<std::mutex> lock(mutex);
                attemptFailed = true;
                changed.notify_all();
                if (changed.wait_for(lock, retryDelay, [this] { return stopping; })) {
                    return;
                }
            }
            retryDelay = std::min(retryDelay * 2, LAST_RETRY_DELAY);
            mosquitto_reconnect_async(handle);
        }
    }

    void Stop()
    {
        if (!loop.joinable()) {
            return;
        }
        mosquitto_disconnect(handle);
        // A connected client's goodbye goes out on the loop; then the loop ends, before any
        // retry could connect again.
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, GOODBYE_BOUND, [this] { return !connected; });
            connected = false;
            stopping = true;
            changed.notify_all();
        }
        loop.join();
    }

    static void OnConnect(mosquitto* /*handle*/, void* self, int result)
    {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->connected = (result == 0);
        impl->changed.notify_all();
    }

    static void OnDisconnect(mosquitto* /*handle*/, void* self, int /*reason*/)
    {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->connected = false;
        impl->changed.notify_all();
    }

    static void OnPublish(mosquitto* /*handle*/, void* self, int messageId)
    {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(impl->mutex);
        // The acknowledgement may come before the publisher has recorded the id.
        if (impl->pending.erase(messageId) == 0) {
            impl->acknowledged.insert(messageId);
        }
        impl->changed.notify_all();
    }

    std::string clientId;
    mosquitto* handle = nullptr;
    std::thread loop;

    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    // Set once an attempt has ended without a connection, as a refusal does at once.
    bool attemptFailed = false;
    bool stopping = false;
    std::set<int> pending;
    std::set<int> acknowledged;
};

MqttClientComponent::MqttClientComponent(const std::string& clientId) : impl(std::make_unique<Impl>(clientId)) {}

MqttClientComponent::~MqttClientComponent() = default;

nuv::kelm::StatusCode MqttClientComponent::Initialize()
{
    if (impl->handle != nullptr) {
        return nuv::kelm::Code::OK;
    }
    InitializeLibraryOnce();
    impl->handle = mosquitto_new(impl->clientId.c_str(), true, impl.get());
    if (impl->handle == nullptr) {
        return nuv::kelm::Code::MQTT_FAILED;
    }
    mosquitto_connect_callback_set(impl->handle, &Impl::OnConnect);
    mosquitto_disconnect_callback_set(impl->handle, &Impl::OnDisconnect);
    mosquitto_publish_callback_set(impl->handle, &Impl::OnPublish);
    // Publications come from the caller's thread while our loop thread runs the network.
    mosquitto_threaded_set(impl->handle, true);
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode MqttClientComponent::WaitingForPublish(std::uint16_t timeout)
{
    std::unique_lock<std::mutex> lock(impl->mutex);
    const bool done =
        impl->changed.wait_for(lock, WAIT_UNIT * timeout, [this] { return impl->pending.empty(); });
    return done ? nuv::kelm::Code::OK : nuv::kelm::Code::MQTT_FAILED;
}

HealthStateMqttClient::HealthStateMqttClient(const std::string& clientId) : MqttClientComponent(clientId) {}

nuv::kelm::StatusCode HealthStateMqttClient::Connect(const std::chrono::milliseconds& timeout)
{
    if (impl->handle == nullptr || impl->loop.joinable()) {
        return nuv::kelm::Code::MQTT_FAILED;
    }
    Broker broker;
    if (!BrokerFromEnvironment(broker)) {
        return nuv::kelm::Code::MQTT_FAILED;
    }
    // A refused first attempt is not final: the loop keeps trying, so a broker that comes up
    // later still receives the publications.
    const int attempt = mosquitto_connect_async(impl->handle, broker.host.c_str(), broker.port, KEEP_ALIVE_SECONDS);
    try {
        impl->StartLoop();
    } catch (const std::system_error&) {
        return nuv::kelm::Code::MQTT_FAILED;
    }
    if (attempt != MOSQ_ERR_SUCCESS) {
        return nuv::kelm::Code::MQTT_FAILED;
    }
    // Even a connection to loopback is only under way when connect_async returns; its refusal
    // comes through the loop, and then there is nothing left to wait for.
    std::unique_lock<std::mutex> lock(impl->mutex);
    impl->changed.wait_for(lock, timeout, [this] { return impl->connected || impl->attemptFailed; });
    return impl->connected ? nuv::kelm::Code::OK : nuv::kelm::Code::MQTT_FAILED;
}

nuv::kelm::StatusCode HealthStateMqttClient::Disconnect()
{
    if (impl->handle == nullptr || !impl->loop.joinable()) {
        return nuv::kelm::Code::MQTT_FAILED;
    }
    impl->Stop();
    return nuv::kelm::Code::OK;
}

nuv::kelm::StatusCode HealthStateMqttClient::PublishClientHealthState(nuvl::Mqtt::Message::HealthSubState subState)
{
    if (impl->handle == nullptr) {
        return nuv::kelm::Code::MQTT_FAILED;
    }
    const std::string topic = "mqtt/health/" + impl->clientId;
    const std::string payload = nlohmann::json{{"client", impl->clientId}, {"subState", subState}}.dump();
    int messageId = 0;
    const int result = mosquitto_publish(impl->handle, &messageId, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), QOS_AT_LEAST_ONCE, true);
    if (result != MOSQ_ERR_SUCCESS) {
        return nuv::kelm::Code::MQTT_FAILED;
    }
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->acknowledged.erase(messageId) == 0) {
        impl->pending.insert(messageId);
    }
    return nuv::kelm::Code::OK;
}

}  // namespace nuvl::Mqtt::Client
