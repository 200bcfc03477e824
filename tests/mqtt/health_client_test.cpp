// The MQTT health client against a real broker on a loopback port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/health_client.h"
#include "support/bounds.h"
#include "support/broker.h"

namespace {

using nuvl::Mqtt::Client::HealthStateMqttClient;
using nuvl::Mqtt::Client::MqttClientComponent;
using nuvl::Testing::Broker;
using nuvl::Testing::Subscriber;
using nuvl::Testing::UnresponsiveBroker;
namespace Code = nuv::kelm::Code;

using nuvl::Testing::WAIT_BOUND;
// The bound on an acknowledgement, in the units of WaitingForPublish (10 ms).
constexpr std::uint16_t PUBLISH_BOUND = WAIT_BOUND / std::chrono::milliseconds(10);
// A connection wait longer than the test may run: a Connect given it returns only once the
// attempt's outcome is known.
constexpr std::chrono::hours UNENDING_WAIT{1};

// Puts a broker address into NUVL_MQTT_BROKER for as long as the object lives. The tests that use
// it declare it before the client, so the address is set when the client is constructed and the
// client is destroyed before the variable object is.
class BrokerVariable : public nuvl::Testing::ScopedVariable {
public:
    explicit BrokerVariable(const std::string& value) : ScopedVariable("NUVL_MQTT_BROKER", value) {}
};

TEST(HealthClient, PublishesTheRetainedHealthDocumentAtQos1)
{
    Broker broker;
    ASSERT_TRUE(broker.Running());
    BrokerVariable variable(broker.Address());
    HealthStateMqttClient client("VerdanExtensionHistorization");
    ASSERT_EQ(static_cast<MqttClientComponent&>(client).Initialize(), Code::OK);
    ASSERT_EQ(client.Connect(WAIT_BOUND), Code::OK);
    EXPECT_EQ(client.PublishClientHealthState(4), Code::OK);
    // Waiting for the acknowledgement before disconnecting means the broker has taken the QoS 1
    // message by the time the late subscriber asks for it.
    EXPECT_EQ(static_cast<MqttClientComponent&>(client).WaitingForPublish(PUBLISH_BOUND), Code::OK);
    EXPECT_EQ(client.Disconnect(), Code::OK);

    // Subscribing only now: the document is still there because it was retained.
    Subscriber subscriber(broker.Address(), "mqtt/health/#");
    ASSERT_TRUE(subscriber.Subscribed());
    const auto messages = subscriber.WaitForMessages(1, WAIT_BOUND);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "mqtt/health/VerdanExtensionHistorization");
    // Compared as text, so the order of the two keys and the absence of spaces are part of what is
    // checked.
    EXPECT_EQ(messages[0].payload, R"({"client":"VerdanExtensionHistorization","subState":4})");
    // A broker sets this flag on a message it delivers because of a new subscription, which
    // separates a stored document from one that is just being published.
    EXPECT_TRUE(messages[0].retained);
    // The delivered QoS is the lower of the publication's and the subscription's, so a publication
    // at QoS 0 could not show up as 1 here.
    EXPECT_EQ(messages[0].qos, 1);
}

// The server lets the process hold more than 1024 descriptors; the client's connection may then
// get a number that select cannot watch.
TEST(HealthClient, AConnectionNumberedBeyond1024StillCarriesTheReport)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The fillers below take the numbers up to about 1100, and the broker and the client need
    // descriptors on top of that. A hard limit of 2048 leaves room for both.
    if (limit.rlim_max < 2048) {
        GTEST_SKIP() << "the hard descriptor limit is below 2048";
    }
    // Keeps the soft limit the process started with, so that the end of the test can put it back
    // for the tests that follow.
    const rlimit before = limit;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    Broker broker;
    ASSERT_TRUE(broker.Running());
    BrokerVariable variable(broker.Address());
    std::vector<int> fillers;
    // open returns the lowest free number, so the loop closes every gap and ends once the numbers
    // below 1100 are taken. A socket the client opens afterwards lies beyond the 1024 that select
    // can watch. O_CLOEXEC keeps the fillers out of programs started later.
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1100;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        fillers.push_back(fd);
    }
    {
        // The inner block destroys the client while the fillers are still open, so its whole life
        // passes with the low numbers occupied.
        HealthStateMqttClient client("VerdanExtensionHistorization");
        ASSERT_EQ(static_cast<MqttClientComponent&>(client).Initialize(), Code::OK);
        EXPECT_EQ(client.Connect(WAIT_BOUND), Code::OK);
        EXPECT_EQ(client.PublishClientHealthState(4), Code::OK);
        EXPECT_EQ(static_cast<MqttClientComponent&>(client).WaitingForPublish(PUBLISH_BOUND), Code::OK);
        EXPECT_EQ(client.Disconnect(), Code::OK);
    }
    // Closing the fillers before the subscriber is created gives it low descriptor numbers again,
    // so the high numbers concern the publishing client alone.
    for (int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    Subscriber subscriber(broker.Address(), "mqtt/health/#");
    ASSERT_TRUE(subscriber.Subscribed());
    const auto messages = subscriber.WaitForMessages(1, WAIT_BOUND);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, R"({"client":"VerdanExtensionHistorization","subState":4})");
}

TEST(HealthClient, TheTopicAndDocumentFollowTheClientId)
{
    Broker broker;
    ASSERT_TRUE(broker.Running());
    BrokerVariable variable(broker.Address());
    // Subscribing before the publication means the message arrives live here, whereas the first
    // test reads it back from the broker's store.
    Subscriber subscriber(broker.Address(), "mqtt/health/#");
    ASSERT_TRUE(subscriber.Subscribed());
    HealthStateMqttClient client("Other");
    ASSERT_EQ(static_cast<MqttClientComponent&>(client).Initialize(), Code::OK);
    ASSERT_EQ(client.Connect(WAIT_BOUND), Code::OK);
    // Sub-state 0 also shows that a zero is written into the document as a number and not left
    // out.
    EXPECT_EQ(client.PublishClientHealthState(0), Code::OK);
    EXPECT_EQ(static_cast<MqttClientComponent&>(client).WaitingForPublish(PUBLISH_BOUND), Code::OK);
    const auto messages = subscriber.WaitForMessages(1, WAIT_BOUND);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "mqtt/health/Other");
    EXPECT_EQ(messages[0].payload, R"({"client":"Other","subState":0})");
    EXPECT_EQ(client.Disconnect(), Code::OK);
}

class UnusableBroker : public testing::TestWithParam<std::string> {};

TEST_P(UnusableBroker, CostsOnlyThePublication)
{
    std::string address = GetParam();
    // The port is chosen inside the test, so it is found unused just before the connection attempt
    // and not already when the parameter list is built.
    if (address.empty()) {
        address = "127.0.0.1:" + std::to_string(nuvl::Testing::UnusedLoopbackPort());
    }
    BrokerVariable variable(address);
    HealthStateMqttClient client("VerdanExtensionHistorization");
    ASSERT_EQ(static_cast<MqttClientComponent&>(client).Initialize(), Code::OK);
    // Nothing to wait for: a bad address, or a port that refuses the connection.
    EXPECT_NE(client.Connect(UNENDING_WAIT), Code::OK);
    // The results of these three calls are left open: the test asks that they return, not what
    // they answer. The wait of 50 units is at most 500 ms.
    client.PublishClientHealthState(4);
    static_cast<MqttClientComponent&>(client).WaitingForPublish(50);
    client.Disconnect();
}

// An empty address stands for an unused loopback port, which refuses connections.
INSTANTIATE_TEST_SUITE_P(Addresses, UnusableBroker,
                         testing::Values("", "no-port", "127.0.0.1:", ":1883", "127.0.0.1:99999", "127.0.0.1:12x"));

// One run of the test: how the broker misbehaves, and how the client is ended.
struct UnresponsiveCase {
    UnresponsiveBroker::Kind kind;
    bool disconnect;  // or only destroyed, as when the application ends without Stop
};

// GoogleTest finds this overload through the namespace of its argument and uses it to show the
// parameter. Without it a failing case would be printed as raw bytes.
void PrintTo(const UnresponsiveCase& value, std::ostream* out)
{
    *out << (value.kind == UnresponsiveBroker::Kind::Silent ? "silent" : "drops connections")
         << (value.disconnect ? ", disconnected" : ", destroyed");
}

class UnresponsiveBrokers : public testing::TestWithParam<UnresponsiveCase> {};

TEST_P(UnresponsiveBrokers, NeverHoldUpTheStop)
{
    UnresponsiveBroker broker(GetParam().kind);
    ASSERT_TRUE(broker.Listening());
    BrokerVariable variable(broker.Address());
    auto client = std::make_unique<HealthStateMqttClient>("VerdanExtensionHistorization");
    ASSERT_EQ(static_cast<MqttClientComponent&>(*client).Initialize(), Code::OK);
    EXPECT_NE(client->Connect(MqttClientComponent::MQTT_CONNECTION_TIMEOUT), Code::OK);
    client->PublishClientHealthState(4);
    // The wait must end with a failure after its 500 ms, unlike the same call on a client that was
    // never initialized, which returns OK.
    EXPECT_NE(static_cast<MqttClientComponent&>(*client).WaitingForPublish(50), Code::OK);
    // The stop runs on its own thread so that this one can time it. Capturing client by reference
    // holds because the future is declared after it: the future's destructor waits for the task
    // before the pointer goes away. A stop that hangs therefore fails the expectation first and
    // still delays the end of the test.
    auto stopped = std::async(std::launch::async, [&client, disconnect = GetParam().disconnect] {
        if (disconnect) {
            EXPECT_EQ(client->Disconnect(), Code::OK);
        }
        // Destruction is inside the timed part. In the case without Disconnect it is the one step
        // that has to end the connection attempts.
        client.reset();
    });
    // A client stuck on its broker would wait out the kernel's connect timeout, about two minutes.
    EXPECT_EQ(stopped.wait_for(WAIT_BOUND), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnresponsiveBrokers,
    testing::Values(UnresponsiveCase{UnresponsiveBroker::Kind::Silent, true},
                    UnresponsiveCase{UnresponsiveBroker::Kind::DropsConnections, true},
                    UnresponsiveCase{UnresponsiveBroker::Kind::DropsConnections, false}),
    [](const testing::TestParamInfo<UnresponsiveCase>& info) {
        // GoogleTest accepts letters, digits and underscores in these names and needs them to be
        // unique. Both fields go in, as in Silent_Disconnected, so cases that differ in either one
        // get different names.
        return std::string(info.param.kind == UnresponsiveBroker::Kind::Silent ? "Silent" : "DropsConnections") +
               (info.param.disconnect ? "_Disconnected" : "_Destroyed");
    });

TEST(HealthClient, ABrokerThatComesUpLaterStillReceivesTheReport)
{
    // The address has to be known before the broker exists, so a free port is picked first and the
    // broker is later started on that same one.
    const int port = nuvl::Testing::UnusedLoopbackPort();
    BrokerVariable variable("127.0.0.1:" + std::to_string(port));
    HealthStateMqttClient client("VerdanExtensionHistorization");
    ASSERT_EQ(static_cast<MqttClientComponent&>(client).Initialize(), Code::OK);
    EXPECT_NE(client.Connect(MqttClientComponent::MQTT_CONNECTION_TIMEOUT), Code::OK);

    Broker broker(port);
    ASSERT_TRUE(broker.Running());
    // A publication fails while the client is between two attempts; its retries, a second
    // apart at first, bring the connection back.
    EXPECT_TRUE(nuvl::Testing::Eventually([&] { return client.PublishClientHealthState(4) == Code::OK; }));
    // The broker's log is added to the failure message, since a missing acknowledgement says
    // nothing about which side lost the connection.
    EXPECT_EQ(static_cast<MqttClientComponent&>(client).WaitingForPublish(PUBLISH_BOUND), Code::OK) << broker.Log();
    EXPECT_EQ(client.Disconnect(), Code::OK);
    Subscriber subscriber(broker.Address(), "mqtt/health/#");
    const auto messages = subscriber.WaitForMessages(1, WAIT_BOUND);
    // However many attempts it took, a late subscriber gets one message, because a broker keeps a
    // single retained message per topic.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, R"({"client":"VerdanExtensionHistorization","subState":4})");
}

TEST(HealthClient, WithoutInitializeEveryCallFailsHarmlessly)
{
    HealthStateMqttClient client("VerdanExtensionHistorization");
    EXPECT_NE(client.Connect(MqttClientComponent::MQTT_CONNECTION_TIMEOUT), Code::OK);
    EXPECT_NE(client.PublishClientHealthState(4), Code::OK);
    // With no publication accepted there is nothing to wait for, so this call succeeds while the
    // other three report a failure.
    EXPECT_EQ(static_cast<MqttClientComponent&>(client).WaitingForPublish(50), Code::OK);
    EXPECT_NE(client.Disconnect(), Code::OK);
}

}  // namespace
