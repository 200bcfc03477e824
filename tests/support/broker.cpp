/*
 * Gives tests a real mosquitto broker on the loopback address, a listener that never answers, and
 * a client that records what it receives. The broker runs as a child process with a generated
 * configuration and counts as started only once its output says so. The client's callbacks run on
 * the library's network thread and share the message list and the subscribed flag with the test
 * thread under one mutex; a condition variable wakes the waiting side. A constructor that cannot
 * finish returns early, and the destructors release only what was obtained.
 */
#include "support/broker.h"

#include <arpa/inet.h>
#include <signal.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/bounds.h"

namespace nuvl::Testing {
namespace {

const char* const BROKER_PROGRAMS[] = {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"};

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The first executable path wins. The bare name is a last resort, so a missing broker shows only
// when the child is started.
std::string BrokerProgram()
{
    for (const char* path : BROKER_PROGRAMS) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "mosquitto";
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Returns 0 on
// failure. The port is free again once the socket is closed, so nothing reserves it for the
// caller.
int UnusedLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

UnresponsiveBroker::UnresponsiveBroker(Kind kind)
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return;
    }
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // A backlog of zero holds one connection that is never accepted; once it is taken, the
    // kernel drops every further connection request.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 0) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    // The filler takes the only place in the queue and has to stay open to keep it. Without it, a
    // client's first connection is completed by the kernel but never gets an answer.
    if (kind == Kind::DropsConnections) {
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return;
        }
    }
    // Set last, so the chosen port is published only when the whole set-up has worked.
    port = ntohs(address.sin_port);
}

UnresponsiveBroker::~UnresponsiveBroker()
{
    if (filler >= 0) {
        close(filler);
    }
    if (listener >= 0) {
        close(listener);
    }
}

std::string UnresponsiveBroker::Address() const
{
    return "127.0.0.1:" + std::to_string(port);
}

Broker::Broker(int requestedPort)
{
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/nuvl-broker-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return;
    }
    directory = pattern;
    // The port is free when chosen but may be taken before the broker binds it: try again.
    for (int attempt = 0; attempt < 5 && !process; ++attempt) {
        // A requested port is tried again unchanged; otherwise each attempt picks a new one.
        port = requestedPort != 0 ? requestedPort : UnusedLoopbackPort();
        const std::string config = directory + "/mosquitto.conf";
        {
            // The inner scope closes the file, and so flushes it, before the child reads it. Each
            // attempt overwrites the previous configuration.
            std::ofstream file(config);
            file << "listener " << port << " 127.0.0.1\n"
                 << "allow_anonymous true\n"
                 << "persistence false\n"
                 << "log_dest stderr\n"
                 << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
        }
        auto child = std::make_unique<ChildProcess>(BrokerProgram(), std::vector<std::string>{"-c", config});
        // Said once its listener is open; a broker that could not have the port ends instead. That
        // a connection to the port is taken does not tell: whoever took the port would take it.
        if (child->Started() && child->WaitForOutput(" running\n", WAIT_BOUND)) {
            process = std::move(child);
        }
    }
}

Broker::~Broker()
{
    if (process) {
        // The process is ended before its directory is removed, since its configuration lives
        // there.
        process->Signal(SIGTERM);
        process->WaitExit(WAIT_BOUND);
        process.reset();
    }
    if (!directory.empty()) {
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::filesystem::remove_all(directory, ignored);
    }
}

bool Broker::WaitForLog(const std::string& text, std::chrono::milliseconds bound) const
{
    return Eventually([&] { return Log().find(text) != std::string::npos; }, bound);
}

std::string Broker::Address() const
{
    return "127.0.0.1:" + std::to_string(port);
}

Subscriber::Subscriber(const std::string& address, const std::string& topicFilter) : topicFilter(topicFilter)
{
    mosquitto_lib_init();
    // A null id makes the library generate one, which requires the clean session. The last
    // argument comes back to the callbacks as self.
    handle = mosquitto_new(nullptr, true, this);
    if (handle == nullptr) {
        return;
    }
    // The callbacks are set before the network thread starts, so no event can arrive without its
    // handler.
    mosquitto_connect_callback_set(handle, &Subscriber::OnConnect);
    mosquitto_subscribe_callback_set(handle, &Subscriber::OnSubscribe);
    mosquitto_message_callback_set(handle, &Subscriber::OnMessage);
    const auto colon = address.rfind(':');
    const std::string host = address.substr(0, colon);
    const int port = std::atoi(address.c_str() + colon + 1);
    if (mosquitto_connect(handle, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(handle) != MOSQ_ERR_SUCCESS) {
        return;
    }
    loopRunning = true;
    std::unique_lock<std::mutex> lock(mutex);
    // Waits for the broker's acknowledgement, so that a message published after construction is
    // not missed. The wait may run out; Subscribed() tells.
    changed.wait_for(lock, WAIT_BOUND, [this] { return subscribed; });
}

Subscriber::~Subscriber()
{
    if (handle != nullptr) {
        if (loopRunning) {
            // The stop without force joins the network thread, which ends only after a disconnect.
            // Destroying comes last, when no callback can run any more.
            mosquitto_disconnect(handle);
            mosquitto_loop_stop(handle, false);
        }
        mosquitto_destroy(handle);
    }
}

bool Subscriber::Subscribed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return subscribed;
}

// Messages are never removed, so count is a total since construction: after two received, waiting
// for one more means asking for 3. When the bound passes, the result holds fewer.
std::vector<Subscriber::Message> Subscriber::WaitForMessages(size_t count, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, bound, [&] { return messages.size() >= count; });
    return messages;
}

void Subscriber::OnConnect(mosquitto* handle, void* self, int result)
{
    auto* subscriber = static_cast<Subscriber*>(self);
    if (result == 0) {
        // Subscribing on each successful connect also restores the subscription after a reconnect.
        // At QoS 1, a message published with QoS 2 arrives as 1.
        mosquitto_subscribe(handle, nullptr, subscriber->topicFilter.c_str(), 1);
    }
}

void Subscriber::OnSubscribe(mosquitto* /*handle*/, void* self, int /*messageId*/, int /*count*/,
                             const int* /*granted*/)
{
    auto* subscriber = static_cast<Subscriber*>(self);
    std::lock_guard<std::mutex> lock(subscriber->mutex);
    subscriber->subscribed = true;
    subscriber->changed.notify_all();
}

void Subscriber::OnMessage(mosquitto* /*handle*/, void* self, const mosquitto_message* message)
{
    auto* subscriber = static_cast<Subscriber*>(self);
    // The library frees the message after the callback, so everything is copied. The explicit
    // length keeps zero bytes in the payload, and an empty payload may come as null.
    Message received;
    received.topic = message->topic;
    if (message->payload != nullptr) {
        received.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    }
    received.qos = message->qos;
    received.retained = message->retain;
    std::lock_guard<std::mutex> lock(subscriber->mutex);
    subscriber->messages.push_back(std::move(received));
    subscriber->changed.notify_all();
}

}  // namespace nuvl::Testing
