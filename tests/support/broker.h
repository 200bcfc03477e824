#pragma once
// A real MQTT broker for tests, on a free loopback port, and a subscriber that collects what it
// receives.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/process.h"

struct mosquitto;
struct mosquitto_message;

namespace nuvl::Testing {

// A loopback TCP port that nothing listens on at the time of the call.
int UnusedLoopbackPort();

// A loopback address where no broker answers. A silent one completes TCP connections but never
// says a word; one that drops connections never completes them, as a host that is gone.
class UnresponsiveBroker {
public:
    enum class Kind { Silent, DropsConnections };

    explicit UnresponsiveBroker(Kind kind);
    ~UnresponsiveBroker();
    UnresponsiveBroker(const UnresponsiveBroker&) = delete;
    UnresponsiveBroker& operator=(const UnresponsiveBroker&) = delete;

    bool Listening() const { return port > 0; }
    std::string Address() const;

private:
    int listener = -1;
    int filler = -1;
    int port = 0;
};

class Broker {
public:
    // On the given port, or on a free one when it is 0.
    explicit Broker(int port = 0);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool Running() const { return process != nullptr; }
    // "127.0.0.1:<port>", the form NUVL_MQTT_BROKER takes.
    std::string Address() const;
    // The broker's own log (connections, disconnections).
    std::string Log() const { return process ? process->Output() : std::string(); }
    // The broker writes its log a little after the fact: waits, with a bound, until it holds text.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds bound) const;

private:
    std::string directory;
    int port = 0;
    std::unique_ptr<ChildProcess> process;
};

class Subscriber {
public:
    struct Message {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retained = false;
    };

    // Connects to the broker and subscribes to the topic filter at QoS 1.
    Subscriber(const std::string& address, const std::string& topicFilter);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool Subscribed() const;
    // The messages received once count have arrived or the bound has passed.
    std::vector<Message> WaitForMessages(size_t count, std::chrono::milliseconds bound);

private:
    static void OnConnect(mosquitto* handle, void* self, int result);
    static void OnSubscribe(mosquitto* handle, void* self, int messageId, int count, const int* granted);
    static void OnMessage(mosquitto* handle, void* self, const mosquitto_message* message);

    std::string topicFilter;
    mosquitto* handle = nullptr;
    bool loopRunning = false;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool subscribed = false;
    std::vector<Message> messages;
};

}  // namespace nuvl::Testing
