/*
 * Runs the connector's server on a socket under a temporary root and checks what its clients see,
 * from plain requests to peers that break the framing, never read or fill the places. Requests end
 * in EchoLogic, which records the object and answers from the parameters. It can also hold the
 * server's thread, by the promises of "hold" or by named gates, which keeps later requests queued
 * while a test looks at the connections. A test first waits until the held request has arrived,
 * and releases it before it reads the replies. The remaining tests build their own server, or use
 * the reply buffer alone.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "app/server_component.h"
#include "core/throttle.h"
#include "graph/connection.h"
#include "graph/ipc_client.h"
#include "graph/server_bounds.h"
#include "support/bounds.h"
#include "support/log_capture.h"
#include "support/never_reading.h"
#include "support/process.h"
#include "support/rrd_fixture.h"
#include "support/zmtp_peer.h"

namespace {

using nlohmann::json;
using nuv::kelm::VerdanKELMInvokeParameters;
using nuv::kelm::VerdanKELMObject;
using nuv::kelm::VerdanKELMServiceResult;
using nuv::kelm::VerdanKELMStatus;
using nuv::kelm::ipc::Client;
using namespace std::chrono_literals;
using nuvl::Testing::AsOtherUser;
using nuvl::Testing::WAIT_BOUND;

// A text of size bytes that differs from its neighbours in size and shift.
std::string PatternText(std::size_t size)
{
    std::string text(size, 'x');
    // Marks one byte in 4093 with a letter that moves on by 11 each time, since 4093 % 26 is 11:
    // 'a', 'l', 'w', 'h'. As 4093 is three less than 4096, the marks also drift against page
    // borders, so a block lost, repeated or shifted shows in a comparison. Size 0 gives an empty
    // text.
    for (std::size_t i = 0; i < size; i += 4093) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
}

// Invocations of an object named "gate..." wait at their gate until the test opens it.
class Gates {
public:
    // Called on the server's thread, which serves nothing else until the gate opens. The arrival
    // is noted before the wait, or Arrived() could not see an invocation that is standing at its
    // gate.
    void Pass(const std::string& name)
    {
        std::unique_lock lock(mutex);
        arrived.insert(name);
        changed.notify_all();
        // An opened gate stays open, so Open() may come before the invocation. Names are never
        // removed from arrived either: each use needs a name of its own, or Arrived() answers for
        // the earlier one.
        changed.wait(lock, [&] { return all || open.count(name) != 0; });
    }
    // True at once if the invocation came before the call, false when none has come within
    // WAIT_BOUND.
    bool Arrived(const std::string& name)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, WAIT_BOUND, [&] { return arrived.count(name) != 0; });
    }
    void Open(const std::string& name)
    {
        const std::lock_guard lock(mutex);
        open.insert(name);
        // One condition variable serves both arrivals and openings, so all waiters are woken and
        // each checks its own predicate.
        changed.notify_all();
    }
    // Also lets through invocations that have not arrived yet, whatever their name, so nothing can
    // stop at a gate afterwards.
    void OpenAll()
    {
        const std::lock_guard lock(mutex);
        all = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> arrived;
    std::set<std::string> open;
    bool all = false;
};

// Stands for the extension: records what reaches it and echoes the parameters; "big" answers a
// text of the size asked for.
class EchoLogic : public nuv::kelm::VerdanKelmExtensionLogic {
public:
    VerdanKELMStatus OnRead(const VerdanKELMObject& object) override
    {
        Record("read", object);
        return VerdanKELMStatus(VerdanKELMStatus::STD_INF_OK);
    }
    VerdanKELMStatus OnUpdate(const VerdanKELMObject& object) override
    {
        Record("update", object);
        // A status other than the one of OnRead, so a test can tell that the reply carries what
        // the logic answered.
        return VerdanKELMStatus(VerdanKELMStatus::STD_ERR_UNSUPPORTED_SERVICE);
    }
    // The object's name picks the behaviour: "throw", "hold", "gate..." and "big" are special, and
    // any other name echoes at once. A gated invocation echoes its parameters after its gate.
    VerdanKELMServiceResult OnInvoke(const VerdanKELMObject& object,
                                     const VerdanKELMInvokeParameters& parameters) override
    {
        Record("invoke", object);
        // Counted before any wait, so an invocation that is still held counts as begun.
        ++invoked;
        if (object.name == "throw") {
            throw std::runtime_error("boom");
        }
        if (object.name == "hold") {
            // A promise can be set only once and hands out its future only once, so one EchoLogic
            // can serve a single "hold". Tests that need to stop the server several times use
            // gates.
            entered.set_value();
            release.get_future().wait();
        }
        if (object.name.rfind("gate", 0) == 0) {
            gates.Pass(object.name);
        }
        VerdanKELMServiceResult result;
        result.status = VerdanKELMStatus(VerdanKELMStatus::STD_INF_OK);
        if (object.name == "big") {
            // The request has to carry a numeric "size"; the text is made by the same function
            // that the test uses for the expected reply.
            result.returnValue.payload = {{"text", PatternText(parameters.payload["size"].get<std::size_t>())}};
            // The request's number goes back beside the text, so a client with several requests in
            // flight can check that the replies come in order.
            if (parameters.payload.contains("n")) {
                result.returnValue.payload["n"] = parameters.payload["n"];
            }
        } else {
            result.returnValue.payload = {{"echo", parameters.payload}};
        }
        return result;
    }

    // What reached the logic, in order. The server's thread records, the test's reads once a reply
    // is back; ZeroMQ orders the two, out of ThreadSanitizer's sight, so a lock shows it.
    std::vector<json> Seen() const
    {
        const std::lock_guard lock(mutex);
        return seen;
    }

    // Raised by the server's thread while tests read it, hence atomic. Only OnInvoke counts; reads
    // and updates do not.
    std::atomic<std::size_t> invoked{0};
    // An invocation of "hold" signals entered and waits for release.
    std::promise<void> entered;
    std::promise<void> release;
    Gates gates;

private:
    void Record(const std::string& operation, const VerdanKELMObject& object)
    {
        const std::lock_guard lock(mutex);
        seen.push_back({{"operation", operation},
                        {"name", object.name},
                        {"className", object.className},
                        {"payload", object.payload}});
    }

    mutable std::mutex mutex;
    std::vector<json> seen;
};

// Gives each test a started server, its logic and a client. The destructor's body runs before the
// members are destroyed, so the gates are already open when the connector goes.
class Connector : public ::testing::Test {
protected:
    // A test that fails at a gate leaves the server free to stop.
    ~Connector() override { logic.gates.OpenAll(); }

    // A fatal failure here keeps GoogleTest from running the test's body, so the tests can rely on
    // a server that is up.
    void SetUp() override { ASSERT_EQ(connector.ConnectToHead("historization", "HistorizationExtension", nuv::kelm::ipc::ZMQ), 0); }

    std::string Path() const { return nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension"); }

    // Sends the request as a single frame and waits for its reply for at most WAIT_BOUND.
    json Send(const json& request) { return Reply(client.Exchange({request.dump()}, WAIT_BOUND)); }

    static json Reply(const std::optional<std::string>& reply)
    {
        // A missing reply is recorded as a failure and handed on as a null document, so the caller
        // can go on comparing without touching an empty optional.
        if (!reply) {
            ADD_FAILURE() << "no reply";
            return nullptr;
        }
        return json::parse(*reply);
    }

    // The order of the members matters. The root is in place before client works out its path at
    // construction, and on the way out client and connector go before the services and logic they
    // refer to, and the root goes last.
    nuvl::Testing::TempStore root;
    EchoLogic logic;
    nuv::kelm::VerdanExtension::Services services{nuv::kelm::VerdanConnectionSettings(13),
                                                  nuv::kelm::VerdanConnectionSettings(15), logic};
    nuv::kelm::VerdanConnector connector{services};
    Client client{Path()};
};

TEST_F(Connector, ForwardsEachOperationWithItsObject)
{
    // The replies are compared whole, so a "return" member in the answer to a read or an update
    // would fail as well.
    EXPECT_EQ(Send(Client::MakeRequest("read", "n1", "c1", {{"p", 1}})), json({{"status", "STD_INF_OK"}}));
    EXPECT_EQ(Send(Client::MakeRequest("update", "n2", "c2")), json({{"status", "STD_ERR_UNSUPPORTED_SERVICE"}}));
    EXPECT_EQ(Send(Client::MakeRequest("invoke", "n3", "c3", nullptr, {{"k", "v"}})),
              json({{"status", "STD_INF_OK"}, {"return", {{"echo", {{"k", "v"}}}}}}));
    // Left-out payload and parameters arrive as empty objects.
    EXPECT_EQ(Send(Client::MakeRequest("invoke", "n4", "c4")),
              json({{"status", "STD_INF_OK"}, {"return", {{"echo", json::object()}}}}));
    const std::vector<json> seen = logic.Seen();
    // Fatal, because the lines below index into the vector.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], json({{"operation", "read"}, {"name", "n1"}, {"className", "c1"}, {"payload", {{"p", 1}}}}));
    EXPECT_EQ(seen[1], json({{"operation", "update"}, {"name", "n2"}, {"className", "c2"}, {"payload", json::object()}}));
    EXPECT_EQ(seen[2]["className"], "c3");
    EXPECT_EQ(seen[3]["payload"], json::object());
}

TEST_F(Connector, TheReplyIsTheDocumentsCompactTextByteForByte)
{
    // Values whose text is easily changed on the way: the largest 64-bit unsigned number, a
    // negative zero, the smallest double above zero (5e-324), whole numbers held as doubles,
    // control characters, and characters of two, three and four bytes in UTF-8, in keys as well as
    // in values.
    const json parameters = {
        {"points", json::array({{{"timestamp", "2026-03-29T03:00:00+02:00"}, {"value", 0.1}},
                                {{"quality", "Bad"}, {"value", "NaN"}},
                                {{"f", 0.1}, {"z", -0.0}, {"i", -2}, {"u", 18446744073709551615u}, {"big", 1e300},
                                 {"w", 230.0}, {"tiny", 5e-324}, {"e", 1e16}, {"g", -123456.789}},
                                {{"t", true}, {"n", nullptr}, {"k\u00e9", "v"}, {"s", std::string(600, 'x')}},
                                json::object(),
                                json::array(),
                                {{"nested", {{"deeper", json::array({1, -2, 18446744073709551615u, 1e300, -0.0})}}}}})},
        {"text \"quoted\"\n", "tab\t, control \u0001, \u00e9\u20ac\U0001F600"},
        {"empty \u00e9", json::object()},
        {"back\\slash", "delete \u007f"},
        {"flags", json::array({true, false, nullptr})}};
    const json expected = {{"status", "STD_INF_OK"}, {"return", {{"echo", parameters}}}};
    const auto reply = client.Exchange({Client::MakeRequest("invoke", "n", "c", nullptr, parameters).dump()}, WAIT_BOUND);
    ASSERT_TRUE(reply.has_value());
    // The text is compared and not the parsed document, because nlohmann::json finds 230.0 and 230
    // equal, while their texts differ. Objects keep their keys sorted, so the order in which they
    // are written above plays no part.
    EXPECT_EQ(*reply, expected.dump());
}

TEST_F(Connector, AnswersMalformedRequestsAndGoesOnServing)
{
    const std::string valid = Client::MakeRequest("read", "n", "c").dump();
    // Brackets that match, 300 levels deep.
    std::string deep(300, '[');
    deep += std::string(300, ']');
    // In the cases of a number beyond a double, 1e999 and -1e400 are well-formed JSON, but the
    // largest double is about 1.8e308. The last case pads a valid request with spaces, which JSON
    // ignores, to one byte over the limit, so its size is the only ground for refusing it.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"garbage bytes", {"\xff\xfe\x00garbage"}},
        {"invalid UTF-8 inside a string", {R"({"operation":"read","object":{"name":"\xc3\x28","className":"c"}})"}},
        {"overlong UTF-8", {R"({"operation":"read","object":{"name":"\xc0\xaf","className":"c"}})"}},
        {"empty frame", {""}},
        {"not JSON", {"{\"operation\":"}},
        {"array", {"[1,2]"}},
        {"empty object", {"{}"}},
        {"unknown operation", {R"({"operation":"delete","object":{"name":"n","className":"c"}})"}},
        {"operation not a string", {R"({"operation":1,"object":{"name":"n","className":"c"}})"}},
        {"object missing", {R"({"operation":"read"})"}},
        {"object not an object", {R"({"operation":"read","object":"n"})"}},
        {"name missing", {R"({"operation":"read","object":{"className":"c"}})"}},
        {"className not a string", {R"({"operation":"read","object":{"name":"n","className":null}})"}},
        {"payload not an object", {R"({"operation":"read","object":{"name":"n","className":"c","payload":[]}})"}},
        {"parameters not an object",
         {R"({"operation":"invoke","object":{"name":"n","className":"c"},"parameters":"x"})"}},
        {"deep nesting", {deep}},
        {"number beyond a double in the parameters",
         {R"({"operation":"invoke","object":{"name":"n","className":"x"},"parameters":{"a":1e999}})"}},
        {"number beyond a double in a payload",
         {R"({"operation":"read","object":{"name":"n","className":"c","payload":{"v":[-1e400]}}})"}},
        {"two frames", {valid, valid}},
        {"too large", {valid + std::string(nuv::kelm::ipc::MAX_REQUEST_SIZE + 1 - valid.size(), ' ')}},
    };
    // All cases go through the same client one after the other, so each reply also shows that the
    // request before it did no lasting harm to the server.
    for (const auto& [what, frames] : cases) {
        const json reply = Reply(client.Exchange(frames, WAIT_BOUND));
        EXPECT_EQ(reply["status"], "STD_ERR_BAD_REQUEST") << what;
        EXPECT_EQ(reply["exception"]["topic"], "request") << what;
        EXPECT_TRUE(reply["exception"]["message"].is_string() && !reply["exception"]["message"].empty()) << what;
    }
    // A refused request is answered before the logic hears of it; the record is still empty after
    // the whole list.
    EXPECT_TRUE(logic.Seen().empty());

    // A request of exactly the limit is served.
    const std::string padded = valid + std::string(nuv::kelm::ipc::MAX_REQUEST_SIZE - valid.size(), ' ');
    EXPECT_EQ(Reply(client.Exchange({padded}, WAIT_BOUND)), json({{"status", "STD_INF_OK"}}));
}

TEST_F(Connector, EscapedTextReachesTheLogicAsDecoded)
{
    // Escapes decode to valid text or are refused; none yields bytes that later fail to serialize.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {R"("Private\u0000")", std::string("Private\0", 8)},
        {R"("a\nb")", "a\nb"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
    };
    for (const auto& [literal, decoded] : accepted) {
        const std::string request = R"({"operation":"invoke","object":{"name":)" + literal + R"(,"className":"c"}})";
        EXPECT_EQ(Reply(client.Exchange({request}, WAIT_BOUND))["status"], "STD_INF_OK") << literal;
        const std::vector<json> seen = logic.Seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back()["name"], decoded) << literal;
    }
    // A high surrogate alone, a low one alone, and a high one followed by an ordinary character:
    // none of them stands for a character, so there is no UTF-8 to decode them to.
    for (const char* lone : {R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")"}) {
        const std::string request = R"({"operation":"invoke","object":{"name":)" + std::string(lone) + R"(,"className":"c"}})";
        EXPECT_EQ(Reply(client.Exchange({request}, WAIT_BOUND))["status"], "STD_ERR_BAD_REQUEST") << lone;
    }
    // One record for each accepted literal: the three refused ones have added none.
    EXPECT_EQ(logic.Seen().size(), accepted.size());
}

TEST_F(Connector, TheBadRequestLineStaysOneLine)
{
    nuvl::Testing::LogCapture capture(6);
    // In the raw string \n is JSON's escape, so the parsed operation holds a line feed. The
    // reply's message has to show it as a backslash and an n again.
    const std::string request = R"({"operation":"x\n[0][VerdanExtension::Handler] forged","object":{"name":"n","className":"c"}})";
    const json reply = Reply(client.Exchange({request}, WAIT_BOUND));
    EXPECT_EQ(reply["exception"]["message"], "unknown operation \"x\\n[0][VerdanExtension::Handler] forged\"");
    const auto lines = capture.Lines();
    // One bad request gives one line; the forged head must not start a second.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second.find('\n'), std::string::npos);
}

TEST_F(Connector, AFrameFarBeyondTheLimitIsNotEvenReceivedButLogged)
{
    nuvl::Testing::LogCapture capture(3);
    // Such a frame is dropped with its connection instead of being held in memory whole. The
    // socket stays open until the line is seen: one closed earlier may not have sent the frame.
    zmq::context_t context(1);
    // A DEALER adds no envelope of its own, so the empty delimiter frame is sent by hand below.
    zmq::socket_t sender(context, zmq::socket_type::dealer);
    // Without this, closing the socket and its context could wait for data that the server no
    // longer takes.
    sender.set(zmq::sockopt::linger, 0);
    sender.connect("ipc://" + Path());
    const std::string huge(nuv::kelm::ipc::MAX_FRAME_SIZE + 1, ' ');
    ASSERT_TRUE(sender.send(zmq::message_t(), zmq::send_flags::sndmore));
    ASSERT_TRUE(sender.send(zmq::buffer(huge), zmq::send_flags::none));
    const std::string expected = "Dropped a connection: a frame over " +
                                 std::to_string(nuv::kelm::ipc::MAX_FRAME_SIZE) + " bytes";
    EXPECT_TRUE(nuvl::Testing::Eventually([&] { return capture.Contains(3, expected); }));
    EXPECT_TRUE(logic.Seen().empty());
    // The drop concerns the sender's connection alone: another client is still served.
    EXPECT_EQ(Send(Client::MakeRequest("read", "n", "c")), json({{"status", "STD_INF_OK"}}));
}

bool Logged(const nuvl::Testing::LogCapture& capture, const std::string& text)
{
    // The line is written by the server's side in its own time, maybe after the peer has noticed
    // the effect, so it is polled for and not looked up once.
    return nuvl::Testing::Eventually([&] { return capture.Contains(3, text); });
}

// A peer that sends frames without the request envelope and leaves at once, or leaves before its
// reply: the server must not take the next client for the one it answers, nor stop.
TEST_F(Connector, AMessageWithoutEnvelopeIsDroppedAndEveryReplyReachesItsRequester)
{
    nuvl::Testing::LogCapture capture(3);
    // Ten rounds, since what goes wrong here depends on timing: the peers leave while the server
    // still has their messages and replies in hand.
    for (int round = 0; round < 10; ++round) {
        {
            nuvl::Testing::ZmtpPeer peer(Path());
            ASSERT_TRUE(peer.Connected());
            // The first frame is not empty, so there is no delimiter and nothing that could be
            // answered.
            ASSERT_TRUE(peer.SendFrame("x", true));
            ASSERT_TRUE(peer.SendFrame("y", false));
            // And one that asks while the server is busy, and leaves before its reply.
            nuvl::Testing::ZmtpPeer busy(Path());
            ASSERT_TRUE(busy.SendFrame("", true));
            // Two million bytes of reply keep the server at work while the next peer sends its
            // requests and leaves.
            ASSERT_TRUE(busy.SendFrame(Client::MakeRequest("invoke", "big", "c", nullptr, {{"size", 2000000}}).dump(), false));
            // Five requests whose sender is gone at the end of this block, some perhaps before
            // they are read.
            nuvl::Testing::ZmtpPeer gone(Path());
            for (int i = 0; i < 5; ++i) {
                ASSERT_TRUE(gone.SendFrame("", true));
                ASSERT_TRUE(gone.SendFrame(Client::MakeRequest("read", "n", "c").dump(), false));
            }
        }
        // The round's number makes each reply unlike that of any other round or peer, so a reply
        // that went to the wrong client cannot pass for the right one.
        const json request = Client::MakeRequest("invoke", "n", "c", nullptr, {{"round", round}});
        EXPECT_EQ(Send(request), json({{"status", "STD_INF_OK"}, {"return", {{"echo", {{"round", round}}}}}}))
            << "round " << round;
    }
    EXPECT_TRUE(Logged(capture, "Dropped a message without a request envelope"));
    // A raw peer that keeps to the envelope is a client like any other.
    nuvl::Testing::ZmtpPeer peer(Path());
    ASSERT_TRUE(peer.SendFrame("", true));
    ASSERT_TRUE(peer.SendFrame(Client::MakeRequest("read", "n", "c").dump(), false));
    const auto reply = peer.Receive(WAIT_BOUND);
    ASSERT_TRUE(reply.has_value());
    // A raw peer sees what a REQ socket hides: the empty delimiter comes back in front of the
    // document.
    EXPECT_EQ(*reply, (std::vector<std::string>{"", R"({"status":"STD_INF_OK"})"}));
}

// What a peer sends below the request: each case passes a bound, its connection is dropped with a
// line, and the server serves on.
TEST_F(Connector, APeerPastABoundIsDroppedAndServingGoesOn)
{
    using nuv::kelm::ipc::MAX_FRAME_SIZE;
    using nuv::kelm::ipc::MAX_MESSAGE_FRAMES;
    using nuv::kelm::ipc::MAX_MESSAGE_SIZE;
    using Peer = nuvl::Testing::ZmtpPeer;
    struct Case {
        const char* what;
        std::function<void(Peer&)> send;
        std::string logged;
    };
    const std::string frameLine = "a frame over " + std::to_string(MAX_FRAME_SIZE) + " bytes";
    const std::string messageLine = "a message over " + std::to_string(MAX_MESSAGE_FRAMES) + " frames";
    // Each case has its own way of passing a bound and the text that the log must give as the
    // reason. Frames that are too many and frames that add up to too much share one line.
    const std::vector<Case> cases = {
        {"frames that never end",
         [](Peer& peer) {
             // Ends when a send fails because the server has closed the connection. The count only
             // keeps the loop finite should that never happen.
             for (std::size_t i = 0; i < 100000 && peer.SendFrame("", true); ++i) {
             }
         },
         messageLine},
        {"one frame past the count",
         [](Peer& peer) {
             // Starts at zero and includes the bound, so MAX_MESSAGE_FRAMES + 1 frames are sent,
             // each with more to come.
             for (std::size_t i = 0; i <= MAX_MESSAGE_FRAMES; ++i) {
                 peer.SendFrame("", true);
             }
         },
         messageLine},
        {"frames whose sizes add up past the message size",
         [](Peer& peer) {
             // Two halves of MAX_MESSAGE_SIZE / 2 + 1 bytes pass the size by one or two bytes,
             // depending on whether the bound is odd or even. The message has three frames, and it
             // is their sum that goes too far.
             const std::string half(MAX_MESSAGE_SIZE / 2 + 1, 'x');
             peer.SendFrame("", true);
             peer.SendFrame(half, true);
             peer.SendFrame(half, false);
         },
         messageLine},
        {"a frame announced past the size, never sent",
         [](Peer& peer) { peer.SendFrameHeader(MAX_FRAME_SIZE + 1, false); }, frameLine},
        {"a frame announced as far too long", [](Peer& peer) { peer.SendFrameHeader(~0ULL, false); }, frameLine},
        {"commands of a megabyte with more to come, which ZeroMQ would hold",
         [](Peer& peer) {
             // The flags say command, eight-byte size and more to come. The first byte of the
             // body, 9, is the length of the command's name. Fifty of these would come to some 50
             // MB if the server took them all.
             const std::string subscribe = Peer::Frame("\x09SUBSCRIBE" + std::string(1000000, 'x'), 4 | 2 | 1);
             for (int i = 0; i < 50 && peer.SendRaw(subscribe); ++i) {
             }
         },
         messageLine},
    };
    for (const auto& test : cases) {
        // Drops are logged once a second at most: each capture opens a window of its own.
        nuvl::Testing::LogCapture capture(3);
        // A new peer for each case, as the one before has lost its connection.
        Peer peer(Path());
        ASSERT_TRUE(peer.Connected()) << test.what;
        test.send(peer);
        EXPECT_TRUE(peer.ClosedByServer(WAIT_BOUND)) << test.what;
        EXPECT_TRUE(Logged(capture, "Dropped a connection: " + test.logged)) << test.what;
        // Sent through the fixture's client, which did nothing wrong and must not notice the drop.
        EXPECT_EQ(Send(Client::MakeRequest("read", "n", "c")), json({{"status", "STD_INF_OK"}})) << test.what;
    }
    // The protocol before ZeroMQ's third is refused from its greeting.
    nuvl::Testing::LogCapture capture(3);
    Peer old(Path(), true, 2);
    EXPECT_TRUE(old.ClosedByServer(WAIT_BOUND));
    EXPECT_TRUE(Logged(capture, "not ZeroMQ's protocol 3"));
    // A routing id of the kind ZeroMQ makes for its peers could be that of a later one, and
    // ZeroMQ ends the process when two share one: refused. A name of the peer's own is served.
    nuvl::Log::Throttle::StartNewWindow();
    // The length is given because the id starts with zero bytes, at which a plain literal would
    // end.
    Peer borrowed(Path(), true, 3, std::string("\0\0\0\0\x07", 5));
    EXPECT_TRUE(borrowed.ClosedByServer(WAIT_BOUND));
    EXPECT_TRUE(Logged(capture, "a routing id that starts with a zero byte"));
    Peer named(Path(), true, 3, "meter-reader");
    ASSERT_TRUE(named.Connected());
    ASSERT_TRUE(named.SendFrame("", true));
    ASSERT_TRUE(named.SendFrame(Client::MakeRequest("read", "n", "c").dump(), false));
    const auto answer = named.Receive(WAIT_BOUND);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 2u);
    EXPECT_EQ(json::parse(answer->back()), json({{"status", "STD_INF_OK"}}));
    // Up to the bounds, a message is answered: a request of many frames is a bad request.
    Peer peer(Path());
    peer.SendFrame("", true);
    // The empty frame before, MAX_MESSAGE_FRAMES - 2 frames here and the final one below make
    // exactly the bound, so the message is let through and refused only for what it holds.
    for (std::size_t i = 2; i < MAX_MESSAGE_FRAMES; ++i) {
        peer.SendFrame("{}", true);
    }
    peer.SendFrame("{}", false);
    const auto reply = peer.Receive(WAIT_BOUND);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), 2u);
    EXPECT_EQ(json::parse((*reply)[1])["status"], "STD_ERR_BAD_REQUEST");
}

// While every connection has a request in progress, none can make room: a new one is refused,
// and those taken are all answered.
TEST_F(Connector, ConnectionsPastTheBoundAreRefusedWhileEachHasARequestInProgress)
{
    using Peer = nuvl::Testing::ZmtpPeer;
    // Taken before the first connection, so the refusals below are within its view.
    nuvl::Testing::LogCapture capture(3);
    std::vector<std::unique_ptr<Peer>> peers;
    const auto ask = [this, &peers](const std::string& name) {
        peers.push_back(std::make_unique<Peer>(Path()));
        ASSERT_TRUE(peers.back()->Connected());
        ASSERT_TRUE(peers.back()->SendFrame("", true));
        ASSERT_TRUE(peers.back()->SendFrame(Client::MakeRequest("invoke", name, "c").dump(), false));
    };
    // The held request comes first and is seen to have entered, so each request sent after it
    // stays unanswered and keeps its connection busy.
    ask("hold");
    ASSERT_EQ(logic.entered.get_future().wait_for(WAIT_BOUND), std::future_status::ready);
    // Starts at 1 because the holder already has a place: together they make MAX_CONNECTIONS.
    for (long i = 1; i < nuv::kelm::ipc::MAX_CONNECTIONS; ++i) {
        ask("n");
    }
    std::size_t refused = 0;
    for (int i = 0; i < 10; ++i) {
        // The peer is a temporary and gone at the end of the statement, so the ten tries do not
        // add up.
        refused += Peer(Path()).Connected() ? 0 : 1;
    }
    EXPECT_EQ(refused, 10u);
    EXPECT_TRUE(Logged(capture, std::to_string(nuv::kelm::ipc::MAX_CONNECTIONS) + " connections are served already"));
    // From here on the server works through the queue; the peers are read in the order in which
    // they asked.
    logic.release.set_value();
    for (const auto& peer : peers) {
        const auto reply = peer->Receive(WAIT_BOUND);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(json::parse(reply->back())["status"], "STD_INF_OK");
    }
}

// Replies small and large, one after the other: a large one is written in pages that the next
// one takes over, grown or not, and each arrives whole.
TEST_F(Connector, RepliesOfEverySizeInTurnArriveWhole)
{
    // The order matters: the sizes grow, shrink and grow again, so a buffer is taken over both by
    // a larger reply and by a smaller one, which must not show any of the longer text before it.
    for (const std::size_t size : {100u, 70000u, 300000u, 150000u, 600000u, 200u, 300000u}) {
        const json expected = {{"status", "STD_INF_OK"}, {"return", {{"text", PatternText(size)}}}};
        const auto reply =
            client.Exchange({Client::MakeRequest("invoke", "big", "c", nullptr, {{"size", size}}).dump()}, WAIT_BOUND);
        ASSERT_TRUE(reply.has_value()) << size;
        // Compared as a bool, so a failure prints the size and not hundreds of thousands of
        // characters.
        EXPECT_TRUE(*reply == expected.dump()) << "reply to " << size << " bytes differs";
    }
}

TEST(ReplyText, KeepsWhatIsAppendedAcrossEveryGrowthAndMove)
{
    std::string expected;
    nuv::kelm::ipc::ReplyText text;
    // Every seventh step appends a piece of up to 2999 bytes and the others a single character, so
    // both overloads meet the buffer's growth at many different fill levels. The very first piece
    // is empty.
    for (std::size_t i = 0; expected.size() < 5000000; ++i) {
        if (i % 7 == 0) {
            const std::string piece(i % 3000, static_cast<char>('A' + i % 26));
            text.Append(piece);
            expected += piece;
        } else {
            text.Append(static_cast<char>('a' + i % 26));
            expected += static_cast<char>('a' + i % 26);
        }
    }
    EXPECT_TRUE(text.Text() == expected);
    nuv::kelm::ipc::ReplyText moved(std::move(text));
    EXPECT_TRUE(moved.Text() == expected);
    // A text that was moved from is empty; below it takes the contents back by assignment and can
    // be appended to again.
    EXPECT_TRUE(text.Text().empty());
    text = std::move(moved);
    text.Append("end");
    EXPECT_TRUE(text.Text() == expected + "end");
    // Leaves nothing behind for the tests that look at the spare pages.
    nuv::kelm::ipc::DropSpareReply();
}

// Each line of /proc/self/maps starts with the hexadecimal first address of a mapping and a dash.
// Only these first addresses are compared, so an address in the middle of a mapping gives false.
bool Mapped(const void* address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (std::stoull(line.substr(0, line.find('-')), nullptr, 16) == reinterpret_cast<std::uintptr_t>(address)) {
            return true;
        }
    }
    return false;
}

// Each large reply takes the pages that the one before left, larger or smaller than it needs;
// what is left when the server is idle goes back.
TEST(ReplyText, TheNextLargeReplyTakesThePagesLeftAndIdleDropsThem)
{
    // Starts without pages left by an earlier reply, so the addresses seen below come from this
    // test.
    nuv::kelm::ipc::DropSpareReply();
    const void* left = nullptr;
    for (const std::size_t size : {3000000u, 1000000u, 6000000u, 100000u, 2000u, 4000000u}) {
        nuv::kelm::ipc::ReplyText text;
        const std::string expected = PatternText(size);
        // Appended in pieces of 1000 bytes, so the buffer has to grow on the way instead of being
        // given its final size at once.
        for (std::size_t at = 0; at < size; at += 1000) {
            text.Append(std::string_view(expected).substr(at, 1000));
        }
        EXPECT_TRUE(text.Text() == expected) << size;
        if (left != nullptr && text.Mapped()) {
            // If the earlier address is still mapped, this text must be the one using it. The
            // pages may also have moved while growing; then the old address is gone, and that is
            // fine as well.
            EXPECT_FALSE(Mapped(left) && text.Text().data() != left) << "two mappings after " << size;
        }
        // A text small enough to do without a mapping leaves the noted address as it is, and the
        // next large one is compared with it.
        if (text.Mapped()) {
            left = text.Text().data();
        }
    }
    ASSERT_NE(left, nullptr);
    // The last text is destroyed by now, yet its pages are still there until they are dropped.
    EXPECT_TRUE(Mapped(left));
    nuv::kelm::ipc::DropSpareReply();
    EXPECT_FALSE(Mapped(left));
}

TEST_F(Connector, AClientThatNeverReadsHoldsFewRepliesAndOthersAreAnswered)
{
    // Pipelined requests whose replies of a quarter mebibyte each are not read.
    zmq::context_t context(1);
    zmq::socket_t reader(context, zmq::socket_type::dealer);
    reader.set(zmq::sockopt::linger, 0);
    // Its own queue holds one reply: the rest waits on the service's side.
    reader.set(zmq::sockopt::rcvhwm, 1);
    reader.connect("ipc://" + Path());
    // The parameters are echoed, so each reply is as large as its request: 40 of them come to
    // about 10 MiB.
    const std::string request =
        Client::MakeRequest("invoke", "n", "c", nullptr, {{"text", std::string(256 * 1024, 'x')}}).dump();
    constexpr std::size_t SENT = 40;
    nuvl::Testing::LogCapture capture(3);
    for (std::size_t i = 0; i < SENT; ++i) {
        ASSERT_TRUE(reader.send(zmq::message_t(), zmq::send_flags::sndmore));
        ASSERT_TRUE(reader.send(zmq::buffer(request), zmq::send_flags::none));
    }
    // Past the count of replies that may wait for it, its requests are dropped unanswered.
    ASSERT_TRUE(nuvl::Testing::Eventually([&] { return Logged(capture, "replies wait for its client, its bound"); }));
    // Served while its replies wait.
    EXPECT_EQ(Send(Client::MakeRequest("read", "n", "c")), json({{"status", "STD_INF_OK"}}));
    // Once it has taken nothing for a while after the last of them, what waits for it is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(nuv::kelm::ipc::READER_PATIENCE_MS) + 1s);
    EXPECT_TRUE(nuvl::Testing::Eventually(
        [&] { return Logged(capture, "Dropped a reply for a client that left or took nothing"); }));
    // No work was spent on the replies it could not have had: those that waited, and the few that
    // ZeroMQ and the kernel hold on the way.
    EXPECT_LE(logic.invoked, nuv::kelm::ipc::MAX_WAITING_REPLIES + 8);
    std::size_t kept = 0;
    zmq::pollitem_t item{reader.handle(), 0, ZMQ_POLLIN, 0};
    // Takes what did get through, until half a second passes without anything new.
    while (zmq::poll(&item, 1, 500ms) > 0) {
        zmq::message_t part;
        ASSERT_TRUE(reader.recv(part, zmq::recv_flags::dontwait));
        // Each reply comes as an empty delimiter and a body; only the body counts.
        kept += part.size() > 0 ? 1 : 0;
    }
    EXPECT_GE(kept, 1u);
    // Fewer than ten of the forty.
    EXPECT_LT(kept, SENT / 4);
}

TEST(ConnectorModes, FoldersAndSocketAreForOwnerAndGroupWhateverTheUmask)
{
    nuvl::Testing::TempStore root;
    const std::string path = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
    EchoLogic logic;
    nuv::kelm::VerdanExtension::Services services{nuv::kelm::VerdanConnectionSettings(13),
                                                  nuv::kelm::VerdanConnectionSettings(15), logic};
    nuv::kelm::VerdanConnector connector{services};
    // With a umask of zero, a mode that is left to the umask would come out too wide and show
    // below.
    const mode_t previous = ::umask(0);
    const auto status = connector.ConnectToHead("historization", "HistorizationExtension", nuv::kelm::ipc::ZMQ);
    ::umask(previous);
    // Checked only after the umask is restored: a fatal failure returns from the test, and the
    // process would otherwise keep the umask of zero.
    ASSERT_EQ(status, 0);
    for (const std::string made : {"/run", "/run/nuvl", "/run/nuvl/historization"}) {
        struct stat info {};
        // lstat does not follow symlinks, so it is the made folder itself that is looked at.
        ASSERT_EQ(::lstat((root.Root() + made).c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
        // The mask takes in the set-id and sticky bits along with the permissions.
        EXPECT_EQ(info.st_mode & 07777, 0750u) << made;
    }
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(Client(path).Request(Client::MakeRequest("read", "n", "c"), WAIT_BOUND), json({{"status", "STD_INF_OK"}}));
}

// What another user planted on the socket's path: the server refuses to serve there, with a line
// that names what it found, and creates nothing through it. What root laid there is followed.
TEST(ConnectorPlace, NothingAnotherUserMadeOnThePathIsTrusted)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    struct Case {
        const char* what;
        std::function<void(const std::string& root)> plant;
        std::string logged;  // after the root; empty: the server serves
    };
    // mkdir's mode is cut by the umask, so chmod sets the wanted 0777 afterwards.
    const auto makeOpen = [](const std::string& path) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), 0777), 0) << path;
    };
    const std::vector<Case> cases = {
        {"the socket's folder made by another user",
         [&](const std::string& root) {
             // The parents are open to all only while the other user makes the folder, and are
             // narrowed to 0750 afterwards. The planted folder is then the only ground for
             // refusal, and the log must name it.
             makeOpen(root + "/run");
             makeOpen(root + "/run/nuvl");
             ASSERT_TRUE(AsOtherUser([&] {
                 const std::string path = root + "/run/nuvl/historization";
                 return ::mkdir(path.c_str(), 0777) == 0 && ::chmod(path.c_str(), 0777) == 0;
             }));
             ::chmod((root + "/run/nuvl").c_str(), 0750);
             ::chmod((root + "/run").c_str(), 0750);
         },
         "/run/nuvl/historization (owner 1234, mode 777) belongs to another user"},
        {"a folder on the path that is a symlink to another user's folder",
         [&](const std::string& root) {
             // The symlink itself is root's; the folder it leads to is not. The expected line
             // names that folder by the path where it really lies and not by the link.
             makeOpen(root + "/run");
             makeOpen(root + "/theirs");
             ASSERT_TRUE(AsOtherUser([&] {
                 const std::string path = root + "/theirs/nuvl";
                 return ::mkdir(path.c_str(), 0777) == 0 && ::chmod(path.c_str(), 0777) == 0;
             }));
             ASSERT_EQ(::symlink((root + "/theirs/nuvl").c_str(), (root + "/run/nuvl").c_str()), 0);
             ::chmod((root + "/theirs").c_str(), 0755);
             ::chmod((root + "/run").c_str(), 0750);
         },
         "/theirs/nuvl (owner 1234, mode 777) belongs to another user"},
        {"a folder on the path that is a symlink of root's to a folder of root's",
         [&](const std::string& root) {
             // Root owns both the link and its target, so the server serves, and its socket is
             // expected under /volatile.
             std::filesystem::create_directories(root + "/run");
             std::filesystem::create_directories(root + "/volatile/nuvl");
             ASSERT_EQ(::symlink((root + "/volatile/nuvl").c_str(), (root + "/run/nuvl").c_str()), 0);
         },
         ""},
        {"a folder of root's that others may write",
         [&](const std::string& root) { makeOpen(root + "/run"); },
         "/run (owner 0, mode 777) may be written by others"},
        {"a lock file that is a symlink",
         [&](const std::string& root) {
             // The link's target does not exist. Opening the lock through the link with leave to
             // create would make it, and the check after the loop's start looks for just that
             // file.
             std::filesystem::create_directories(root + "/run/nuvl/historization");
             ASSERT_EQ(::symlink((root + "/elsewhere").c_str(),
                                 (root + "/run/nuvl/historization/HistorizationExtension.ipc.lock").c_str()),
                       0);
         },
         "/run/nuvl/historization/HistorizationExtension.ipc.lock"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        nuvl::Testing::TempStore root;
        // The other user must be able to pass through the root to plant anything below it.
        ASSERT_EQ(::chmod(root.Root().c_str(), 0755), 0);
        test.plant(root.Root());
        // Built only after the planting, so the server meets the path as the case left it.
        EchoLogic logic;
        nuv::kelm::VerdanExtension::Services services{nuv::kelm::VerdanConnectionSettings(13),
                                                      nuv::kelm::VerdanConnectionSettings(15), logic};
        nuv::kelm::VerdanConnector connector{services};
        nuvl::Testing::LogCapture capture(3);
        const auto status = connector.ConnectToHead("historization", "HistorizationExtension", nuv::kelm::ipc::ZMQ);
        if (test.logged.empty()) {
            ASSERT_EQ(status, 0);
            const std::string path = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
            EXPECT_EQ(Client(path).Request(Client::MakeRequest("read", "n", "c"), WAIT_BOUND),
                      json({{"status", "STD_INF_OK"}}));
            struct stat info {};
            // The socket is looked up by its path through the link's target, which shows that the
            // link was followed and not replaced by a folder.
            ASSERT_EQ(::lstat((root.Root() + "/volatile/nuvl/historization/HistorizationExtension.ipc").c_str(), &info),
                      0);
            EXPECT_TRUE(S_ISSOCK(info.st_mode));
            continue;
        }
        EXPECT_NE(status, 0);
        const auto lines = capture.Lines();
        // A refusal gives a single line, so it has to hold both the outcome and the path at fault.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].second.find("Cannot serve: "), std::string::npos) << lines[0].second;
        EXPECT_NE(lines[0].second.find(root.Root() + test.logged), std::string::npos) << lines[0].second;
        // Checked for every refused case, though only some of them plant something that leads
        // there: nothing may appear at the far end of a link.
        EXPECT_FALSE(std::filesystem::exists(root.Root() + "/elsewhere"));
        EXPECT_FALSE(std::filesystem::exists(root.Root() + "/theirs/nuvl/historization"));
    }
}

TEST(ConnectorPlace, TheLockIsForTheOwnerAloneWhateverTheUmask)
{
    nuvl::Testing::TempStore root;
    const std::string lock = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension") + ".lock";
    // A lock file left by an earlier version, open to its group.
    std::filesystem::create_directories(std::filesystem::path(lock).parent_path());
    // The content makes it a file in use before; the mode set next has to be narrowed by the
    // server, as creating with 0600 does not change a file that exists.
    std::ofstream(lock).put('x');
    ::chmod(lock.c_str(), 0640);
    EchoLogic logic;
    nuv::kelm::VerdanExtension::Services services{nuv::kelm::VerdanConnectionSettings(13),
                                                  nuv::kelm::VerdanConnectionSettings(15), logic};
    nuv::kelm::VerdanConnector connector{services};
    const mode_t previous = ::umask(0);
    ASSERT_EQ(connector.ConnectToHead("historization", "HistorizationExtension", nuv::kelm::ipc::ZMQ), 0);
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (::geteuid() == 0) {
        // Even where another user may reach the folder, the lock cannot be opened to be held.
        ::chmod(root.Root().c_str(), 0755);
        // The folders are opened up so that the lock's own mode is all that stands in the way of
        // the other user.
        for (const std::string folder : {"/run", "/run/nuvl", "/run/nuvl/historization"}) {
            ::chmod((root.Root() + folder).c_str(), 0755);
        }
        EXPECT_FALSE(AsOtherUser([&] { return ::open(lock.c_str(), O_RDONLY) >= 0; }));
    }
}

TEST_F(Connector, StopWaitsForTheRequestInProgressWhichStillGetsItsReply)
{
    // Runs on a thread of its own with its own client, because the exchange returns only once the
    // reply is there.
    auto reply = std::async(std::launch::async, [this] {
        return Client(Path()).Exchange({Client::MakeRequest("invoke", "hold", "c").dump()}, WAIT_BOUND);
    });
    // Without this wait, Stop could come before the request and there would be nothing in progress
    // to wait for.
    logic.entered.get_future().wait();
    auto stopped = std::async(std::launch::async, [this] { connector.Stop(); });
    // Stop has not returned after 200 ms, as the logic still holds the request.
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    // The release has to come before stopped.get(), which would otherwise wait for a Stop that
    // itself waits for the logic.
    logic.release.set_value();
    stopped.get();
    const auto answer = reply.get();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(json::parse(*answer)["status"], "STD_INF_OK");
    // Once stopped, a request finds no one: no reply comes, and the short bound keeps the test
    // quick.
    EXPECT_FALSE(client.Exchange({Client::MakeRequest("read", "n", "c").dump()}, 200ms).has_value());
}

TEST_F(Connector, AnExceptionOfTheServiceIsAnInternalErrorAndServingGoesOn)
{
    // The exception's text becomes the message, and the topic is left empty.
    EXPECT_EQ(Send(Client::MakeRequest("invoke", "throw", "c")),
              json({{"status", "STD_ERR_INTERNAL_ERROR"}, {"exception", {{"topic", ""}, {"message", "boom"}}}}));
    EXPECT_EQ(Send(Client::MakeRequest("read", "n", "c")), json({{"status", "STD_INF_OK"}}));
}

TEST_F(Connector, SocketIsForOwnerAndGroupOnly)
{
    struct stat info {};
    ASSERT_EQ(::stat(Path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(Connector, ASecondServerCannotTakeALiveSocket)
{
    // A logic of its own: a request that went to the second server would be missing from the first
    // one's record.
    EchoLogic otherLogic;
    nuv::kelm::VerdanExtension::Services otherServices{nuv::kelm::VerdanConnectionSettings(13),
                                                       nuv::kelm::VerdanConnectionSettings(15), otherLogic};
    nuv::kelm::VerdanConnector other{otherServices};
    EXPECT_NE(other.ConnectToHead("historization", "HistorizationExtension", nuv::kelm::ipc::ZMQ), 0);
    EXPECT_EQ(Send(Client::MakeRequest("read", "n", "c")), json({{"status", "STD_INF_OK"}}));
    EXPECT_EQ(logic.Seen().size(), 1u);
    // Stopping a connector that could not start must leave the place of the running server alone.
    other.Stop();
    EXPECT_EQ(Send(Client::MakeRequest("read", "n", "c")), json({{"status", "STD_INF_OK"}}));
}

TEST_F(Connector, StopEndsServingAndIsHarmlessTwice)
{
    connector.Stop();
    connector.Stop();
    EXPECT_FALSE(client.Exchange({Client::MakeRequest("read", "n", "c").dump()}, 200ms).has_value());
    // The place is free again for a new server.
    ASSERT_EQ(connector.ConnectToHead("historization", "HistorizationExtension", nuv::kelm::ipc::ZMQ), 0);
    EXPECT_EQ(Send(Client::MakeRequest("read", "n", "c")), json({{"status", "STD_INF_OK"}}));
}

TEST(ConnectorLifetime, StopWithoutStartIsHarmless)
{
    EchoLogic logic;
    nuv::kelm::VerdanExtension::Services services{nuv::kelm::VerdanConnectionSettings(13),
                                                  nuv::kelm::VerdanConnectionSettings(15), logic};
    nuv::kelm::VerdanConnector connector{services};
    connector.Stop();
    connector.Stop();
}

TEST(ConnectorLifetime, AStaleSocketFileIsReplaced)
{
    // Set before the path is worked out, as the path depends on it.
    nuvl::Testing::TempStore root;
    const std::string path = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A socket file whose server is gone, as a killed process leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminator. The address is zeroed and at most its size less one is copied, so
    // the path ends in a zero byte.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // bind creates the file, and closing the descriptor does not remove it: what is left is a
    // socket that no one listens on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(path));

    EchoLogic logic;
    nuv::kelm::VerdanExtension::Services services{nuv::kelm::VerdanConnectionSettings(13),
                                                  nuv::kelm::VerdanConnectionSettings(15), logic};
    nuv::kelm::VerdanConnector connector{services};
    ASSERT_EQ(connector.ConnectToHead("historization", "HistorizationExtension", nuv::kelm::ipc::ZMQ), 0);
    const auto reply = Client(path).Request(Client::MakeRequest("read", "n", "c"), WAIT_BOUND);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, json({{"status", "STD_INF_OK"}}));
}

// The server component: its trace lines around the connector's start and stop.
TEST(ServerComponent, TracesStartAndStopAroundTheConnector)
{
    nuvl::Testing::TempStore root;
    EchoLogic logic;
    nuv::kelm::VerdanExtension::Services services{nuv::kelm::VerdanConnectionSettings(13),
                                                  nuv::kelm::VerdanConnectionSettings(15), logic};
    nuv::kelm::VerdanConnector connector{services};
    // Shares the place on disk with the first connector, so its start fails while that one is
    // serving.
    nuv::kelm::VerdanConnector rival{services};
    nuvl::VerdanExtensionHistorization::VerdanExtension::Component component{connector};
    nuvl::VerdanExtensionHistorization::VerdanExtension::Component rivalComponent{rival};
    nuvl::Testing::LogCapture capture(7);
    // Trace lines put "[trace]" straight after the tag, without the space of the common head.
    std::string head = nuvl::Testing::LogCapture::Head("VerdanExtension::Component");
    head.pop_back();

    ASSERT_EQ(component.Start(), 0);
    // The order counts: the rival has to start while the first component is still up, or it would
    // succeed.
    const auto failed = rivalComponent.Start();
    EXPECT_NE(failed, 0);
    component.Stop();

    std::vector<std::string> lines;
    for (const auto& [level, line] : capture.Lines()) {
        // Other parts log too at this level; only the component's own lines are compared, with the
        // head cut off.
        if (line.rfind(head, 0) == 0) {
            EXPECT_EQ(level, 7);
            lines.push_back(line.substr(head.size()));
        }
    }
    // A failed start gives the same two lines as a good one and differs only in the status. The
    // rival is never stopped, so there is one pair of stop lines.
    const std::vector<std::string> expected = {
        "[trace] Start: Start ZMQ server",
        "[trace] Start: ZMQ server started, status=" + nuv::kelm::ConvertStatusCodeToString(0),
        "[trace] Start: Start ZMQ server",
        "[trace] Start: ZMQ server started, status=" + nuv::kelm::ConvertStatusCodeToString(failed),
        "[trace] Stop: Stop ZMQ server",
        "[trace] Stop: ZMQ server stopped. Thread execution has completed",
    };
    EXPECT_EQ(lines, expected);
}

TEST(ServerComponent, WritesNothingBelowLevelSeven)
{
    nuvl::Testing::TempStore root;
    EchoLogic logic;
    nuv::kelm::VerdanExtension::Services services{nuv::kelm::VerdanConnectionSettings(13),
                                                  nuv::kelm::VerdanConnectionSettings(15), logic};
    nuv::kelm::VerdanConnector connector{services};
    nuvl::VerdanExtensionHistorization::VerdanExtension::Component component{connector};
    // One level below that of the trace lines in the test above, so a start and a stop must leave
    // nothing.
    nuvl::Testing::LogCapture capture(6);
    EXPECT_EQ(component.Start(), 0);
    component.Stop();
    EXPECT_TRUE(capture.Lines().empty());
}

// Peers that connect and say nothing, after their greeting or before it, hold no connection a
// client needs: the one quiet longest makes room, but never one waiting for its reply. An idle REQ
// client whose connection made room connects again by itself.
TEST_F(Connector, QuietPeersMakeRoomButNeverOneWaitingForItsReply)
{
    using Peer = nuvl::Testing::ZmtpPeer;
    zmq::context_t context(1);
    zmq::socket_t idle(context, zmq::socket_type::req);
    idle.set(zmq::sockopt::linger, 0);
    zmq::socket_t monitor(context, zmq::socket_type::pair);
    // ZeroMQ reports the socket's disconnections on this inproc address, where the PAIR socket
    // reads them. It is the only way to see the loss, as the REQ socket connects again without
    // telling.
    ASSERT_EQ(zmq_socket_monitor(idle.handle(), "inproc://idle", ZMQ_EVENT_DISCONNECTED), 0);
    monitor.connect("inproc://idle");
    idle.connect("ipc://" + Path());
    const auto ask = [](zmq::socket_t& socket) -> json {
        const std::string request = Client::MakeRequest("read", "n", "c").dump();
        EXPECT_TRUE(socket.send(zmq::buffer(request)));
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        zmq::message_t reply;
        // Polls with a bound before receiving, so a missing reply gives null instead of blocking
        // the test.
        if (zmq::poll(&item, 1, WAIT_BOUND) <= 0 || !socket.recv(reply)) {
            return nullptr;
        }
        return json::parse(reply.to_string());
    };
    // The exchange proves that the connection is up; from here on it is quiet, for longer than any
    // that come after.
    EXPECT_EQ(ask(idle), json({{"status", "STD_INF_OK"}}));

    Peer waiting(Path());
    ASSERT_TRUE(waiting.SendFrame("", true));
    ASSERT_TRUE(waiting.SendFrame(Client::MakeRequest("invoke", "hold", "c").dump(), false));
    // The request must be in the logic's hands before the places are filled, so that its
    // connection is owed a reply the whole time.
    ASSERT_EQ(logic.entered.get_future().wait_for(WAIT_BOUND), std::future_status::ready);
    std::vector<std::unique_ptr<Peer>> quiet;
    // The idle client and the waiting one already hold places, so these MAX_CONNECTIONS peers can
    // only all get in if at least two connections make room.
    for (long i = 0; i < nuv::kelm::ipc::MAX_CONNECTIONS; ++i) {
        // Every other peer sends no greeting, so both kinds of silence are among them.
        quiet.push_back(std::make_unique<Peer>(Path(), i % 2 == 0));
        EXPECT_TRUE(quiet.back()->Connected()) << i;
    }
    zmq::pollitem_t event{monitor.handle(), 0, ZMQ_POLLIN, 0};
    ASSERT_EQ(zmq::poll(&event, 1, WAIT_BOUND), 1) << "the idle client's connection was kept";

    logic.release.set_value();
    const auto held = waiting.Receive(WAIT_BOUND);
    ASSERT_TRUE(held.has_value()) << "the client waiting for its reply lost its connection";
    EXPECT_EQ(json::parse(held->back())["status"], "STD_INF_OK");
    // The same socket is used again without a new connect call.
    EXPECT_EQ(ask(idle), json({{"status", "STD_INF_OK"}}));
    EXPECT_EQ(Reply(client.Exchange({Client::MakeRequest("read", "n", "c").dump()}, WAIT_BOUND)),
              json({{"status", "STD_INF_OK"}}));
}

// A peer that does not finish its handshake, before its greeting or after it, holds its
// connection for a short while only.
TEST_F(Connector, AHandshakeNotFinishedSoonIsDropped)
{
    nuvl::Testing::ZmtpPeer mute(Path(), false);
    nuvl::Testing::ZmtpPeer greeted(Path(), false);
    ASSERT_TRUE(greeted.Greet(""));
    // Well before ZeroMQ's own 30 s.
    EXPECT_TRUE(mute.ClosedByServer(WAIT_BOUND));
    EXPECT_TRUE(greeted.ClosedByServer(WAIT_BOUND));
}

// Who a peer is depends on how ZeroMQ reads its handshake: the first frame after the greeting,
// whatever its flags, and the last property named exactly "Identity". Each form goes to the server
// and to a plain ROUTER of the same library; both treat it alike, but that the server refuses a
// routing id of ZeroMQ's own form.
TEST_F(Connector, ReadsEachHandshakeAsZeroMqDoes)
{
    using Peer = nuvl::Testing::ZmtpPeer;
    // The flag bits of a ZMTP frame; a data frame whose size fits in one byte has none of them
    // set.
    constexpr std::uint8_t DATA = 0, MORE = 1, LONG = 2, COMMAND = 4;
    const std::string type = Peer::Property("Socket-Type", "REQ");
    const auto ready = [](const std::string& properties, std::uint8_t flags) {
        return Peer::Frame("\x05READY" + properties, flags);
    };
    // One per case: the plain ROUTER keeps each id until it notices the peer gone.
    int made = 0;
    // A zero byte, three fixed bytes and a counter: of ZeroMQ's form, and different each time,
    // because an id still known to the ROUTER would spoil the next case.
    const auto zeroId = [&made] { return std::string("\0\x12\x34\x56", 4) + static_cast<char>(++made); };
    const auto id = [](const std::string& value) { return Peer::Property("Identity", value); };
    struct Case {
        const char* what;
        std::string handshake;
        bool zeroMqServes;
    };
    // The last field says what the plain ROUTER does. What the server should do is worked out from
    // it in the loop, so the table need not say it twice.
    const std::vector<Case> cases = {
        {"a command", ready(type, COMMAND), true},
        {"a data frame", ready(type, DATA), true},
        {"a command of an eight-byte size", ready(type, COMMAND | LONG), true},
        {"a frame with more to come", ready(type, COMMAND | MORE), true},
        {"flags ZeroMQ does not know", ready(type, COMMAND | 0x80), true},
        {"an empty READY", ready("", COMMAND), true},
        {"an id of the peer's own", ready(type + id("meter-reader"), COMMAND), true},
        {"an empty id", ready(type + id(""), DATA), true},
        {"an empty property", ready(type + Peer::Property("", ""), COMMAND), true},
        {"a byte after the properties", ready(type + std::string(1, '\0'), COMMAND), false},
        {"ZeroMQ's form of id in a command", ready(type + id(zeroId()), COMMAND), true},
        {"ZeroMQ's form of id in a data frame", ready(type + id(zeroId()), DATA), true},
        {"ZeroMQ's form of id in a data frame of an eight-byte size", ready(type + id(zeroId()), LONG), true},
        {"ZeroMQ's form of id first, with more to come", ready(id(zeroId()) + type, MORE), true},
        {"ZeroMQ's form of id after an id of the peer's own", ready(type + id("meter") + id(zeroId()), DATA), true},
        {"an id of the peer's own after ZeroMQ's form", ready(type + id(zeroId()) + id("meter"), DATA), true},
        {"'identity' in small letters", ready(type + Peer::Property("identity", zeroId()), DATA), true},
        {"'IDENTITY' in capitals", ready(type + Peer::Property("IDENTITY", zeroId()), COMMAND), true},
        {"'socket-type' in small letters, not checked", ready(Peer::Property("socket-type", "PUB"), DATA), true},
        {"a socket type a ROUTER does not serve", ready(Peer::Property("Socket-Type", "PUB"), DATA), false},
        {"an id cut short", ready(type + id(zeroId()).substr(0, 12), DATA), false},
        {"'ready' in small letters", Peer::Frame("\x05ready" + type, COMMAND), false},
        {"a PING before READY", Peer::Frame(std::string("\x04PING\0\0", 7), COMMAND) + ready(type, COMMAND), false},
        {"a second READY naming ZeroMQ's form of id",
         ready(type, COMMAND) + ready(type + id(zeroId()), COMMAND) + ready(id(zeroId()), DATA), true},
    };

    // The plain ROUTER echoes each request and notes whom it came from.
    zmq::context_t context(1);
    zmq::socket_t router(context, zmq::socket_type::router);
    const std::string plainPath = root.Root() + "/plain.ipc";
    router.bind("ipc://" + plainPath);
    std::mutex mutex;
    std::string lastId;
    std::atomic<bool> done{false};
    // After the bind, this thread alone uses the router, since a ZeroMQ socket must not be shared
    // between threads at once. The poll of 50 ms lets it notice done.
    std::thread echo([&] {
        while (!done) {
            zmq::pollitem_t item{router.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, 50ms) <= 0) {
                continue;
            }
            std::vector<zmq::message_t> parts;
            // A message has to be taken with all its parts, or the next receive would start in the
            // middle of it.
            do {
                parts.emplace_back();
                (void)router.recv(parts.back());
            } while (parts.back().more());
            {
                const std::lock_guard lock(mutex);
                // A ROUTER puts the sender's routing id in front of each message. Sent back as the
                // first part, the same id leads the echo to its peer.
                lastId = parts.front().to_string();
            }
            for (std::size_t i = 0; i < parts.size(); ++i) {
                (void)router.send(parts[i], i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
            }
        }
    });
    // Served means that a request sent after the handshake gets an answer, whatever it says. A
    // connection closed during the handshake, or a wait that runs out, counts as not served.
    const auto served = [](const std::string& path, const std::string& handshake) {
        Peer peer(path, false);
        return peer.Greet(handshake) && peer.SendFrame("", true) &&
               peer.SendFrame(Client::MakeRequest("read", "n", "c").dump(), false) && peer.Receive(WAIT_BOUND).has_value();
    };
    for (const auto& test : cases) {
        {
            const std::lock_guard lock(mutex);
            // Cleared so that a case the ROUTER does not serve is not judged by the id of the one
            // before.
            lastId.clear();
        }
        // The very same bytes go first to the ROUTER and then to the server, so a counter in the
        // id has the same value for both.
        const bool plain = served(plainPath, test.handshake);
        std::string plainId;
        {
            const std::lock_guard lock(mutex);
            plainId = lastId;
        }
        const bool ours = served(Path(), test.handshake);
        EXPECT_EQ(plain, test.zeroMqServes) << test.what;
        // An id that the peer named and that has ZeroMQ's form.
        const bool zeroMqForm = plain && !plainId.empty() && plainId[0] == '\0' &&
                                test.handshake.find(plainId) != std::string::npos;
        EXPECT_EQ(ours, plain && !zeroMqForm) << test.what;
    }
    // The thread must have ended before the router it uses is destroyed.
    done = true;
    echo.join();
}


// Each kind of peer, among as many others as fill the places: what its client sees, and the
// connections that the server holds, which stay within the bound and all go once the peers leave.
TEST_F(Connector, EachKindOfPeerHoldsAPlaceOnlyWhileItShould)
{
    using Peer = nuvl::Testing::ZmtpPeer;
    using Peers = std::vector<std::unique_ptr<Peer>>;
    using nuv::kelm::ipc::MAX_CONNECTIONS;
    using nuv::kelm::ipc::PATIENCE_MS;
    const std::string path = Path();
    const json ok = {{"status", "STD_INF_OK"}};
    const std::string read = Client::MakeRequest("read", "n", "c").dump();
    const auto invoke = [](const std::string& name, const json& parameters = json::object()) {
        return Client::MakeRequest("invoke", name, "c", nullptr, parameters).dump();
    };
    const auto ask = [&](Peer& peer, const std::string& request) {
        EXPECT_TRUE(peer.SendFrame("", true) && peer.SendFrame(request, false));
    };
    // A whole reply is exactly two frames, the delimiter and the document, with a good status.
    const auto answeredWhole = [](Peer& peer) {
        const auto reply = peer.Receive(WAIT_BOUND);
        return reply.has_value() && reply->size() == 2 && json::parse(reply->back())["status"] == "STD_INF_OK";
    };
    // Peers that each have a request waiting behind the one being served.
    const auto asking = [&](Peers& peers, long count) {
        for (long i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<Peer>(path));
            EXPECT_TRUE(peers.back()->Connected()) << i;
            ask(*peers.back(), read);
        }
    };
    // Holds the server at gate with holder's request, and fills the places but one with requests
    // waiting behind it.
    const auto holdAndFill = [&](Peer& holder, const std::string& gate, Peers& queued) {
        ask(holder, invoke(gate));
        ASSERT_TRUE(logic.gates.Arrived(gate));
        asking(queued, MAX_CONNECTIONS - 2);
    };
    const auto allAnswered = [&](Peers& peers) {
        for (const auto& peer : peers) {
            EXPECT_TRUE(answeredWhole(*peer));
        }
    };
    // Which of the peers made room is left open; one closed connection is enough.
    const auto anyClosed = [](Peers& peers) {
        return nuvl::Testing::Eventually([&] {
            return std::any_of(peers.begin(), peers.end(), [](const auto& peer) { return peer->ClosedByServer(10ms); });
        });
    };
    // Works for both kinds of socket: a DEALER receives the delimiter and the document, a REQ the
    // document alone, and the last part is the document in either case. The parts of a message
    // arrive together, so none of them has to be waited for.
    const auto zmqReply = [](zmq::socket_t& socket) -> json {
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        std::vector<zmq::message_t> parts;
        if (zmq::poll(&item, 1, WAIT_BOUND) <= 0) {
            return nullptr;
        }
        do {
            parts.emplace_back();
            (void)socket.recv(parts.back(), zmq::recv_flags::dontwait);
        } while (parts.back().more());
        return json::parse(parts.back().to_string());
    };
    // A DEALER that keeps three requests in flight and reads each reply as it comes: the replies
    // of the requests it sent that never came, or came out of order, or without their text of size
    // bytes.
    const auto dealerLoses = [&](int requests, std::size_t size = 0) {
        zmq::context_t context(1);
        zmq::socket_t dealer(context, zmq::socket_type::dealer);
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect("ipc://" + path);
        int sent = 0;
        int received = 0;
        const auto sendOne = [&] {
            const std::string request =
                size == 0 ? invoke("n", {{"n", sent}}) : invoke("big", {{"n", sent}, {"size", size}});
            const bool ok = dealer.send(zmq::message_t(), zmq::send_flags::sndmore) && dealer.send(zmq::buffer(request));
            // Only a request that was really sent uses up its number, so the numbers the server
            // sees have no gaps.
            sent += ok ? 1 : 0;
        };
        for (int i = 0; i < 3; ++i) {
            sendOne();
        }
        // The reply must carry the number of the oldest request not yet answered, so a reply lost
        // or out of turn ends the loop.
        const auto inTurn = [&] {
            const json expected = size == 0 ? json({{"echo", {{"n", received}}}})
                                            : json({{"n", received}, {"text", PatternText(size)}});
            return zmqReply(dealer) == json({{"status", "STD_INF_OK"}, {"return", expected}});
        };
        while (received < sent && inTurn()) {
            ++received;
            if (sent < requests) {
                sendOne();
            }
        }
        return sent - received;
    };
    constexpr std::size_t LARGE = 5000000;
    // Clients that ask for large replies twenty times a second and never read.
    const auto neverReading = [&](int count) {
        return std::make_unique<nuvl::Testing::NeverReading>(path, count, invoke("big", {{"size", LARGE}}), 50ms);
    };
    // A client that reads each large reply: how many of its tries came back without their text.
    const auto readerLoses = [&](int tries) {
        const std::string expected =
            json({{"status", "STD_INF_OK"}, {"return", {{"text", PatternText(LARGE)}}}}).dump();
        int lost = 0;
        for (int i = 0; i < tries; ++i) {
            const auto reply = client.Exchange({invoke("big", {{"size", LARGE}})}, WAIT_BOUND);
            // A missing reply is an empty optional, which is unequal to the text and so counts as
            // lost.
            lost += reply == expected ? 0 : 1;
            std::this_thread::sleep_for(200ms);
        }
        return lost;
    };
    // The length of the name, the name, a time to live of two zero bytes and no context, sent as a
    // command.
    const std::string ping = Peer::Frame(std::string("\x04PING\0\0", 7), 4);
    struct Row {
        const char* what;
        std::function<void()> play;
    };
    // The rows run in this order against the one server of the fixture, and the gates keep their
    // state between them, so each row uses gate names of its own.
    const std::vector<Row> rows = {
        {"silent after its greeting",
         [&] {
             // All the places go to peers that say nothing, so the client below can be served only
             // if one of them is closed.
             Peers silent;
             for (long i = 0; i < MAX_CONNECTIONS; ++i) {
                 silent.push_back(std::make_unique<Peer>(path));
                 EXPECT_TRUE(silent.back()->Connected()) << i;
             }
             EXPECT_EQ(client.Request(Client::MakeRequest("read", "n", "c"), WAIT_BOUND), ok);
             EXPECT_TRUE(anyClosed(silent));
         }},
        {"half a request",
         [&] {
             Peers half;
             for (long i = 0; i < MAX_CONNECTIONS; ++i) {
                 half.push_back(std::make_unique<Peer>(path));
                 // The header announces 100 bytes that never follow, so the server cannot tell yet
                 // whether a request is coming.
                 EXPECT_TRUE(half.back()->Connected() && half.back()->SendFrame("", true) &&
                             half.back()->SendFrameHeader(100, false))
                     << i;
             }
             // Served once the half requests have had the time a whole one may take.
             EXPECT_EQ(client.Request(Client::MakeRequest("read", "n", "c"), WAIT_BOUND), ok);
             EXPECT_TRUE(anyClosed(half));
         }},
        {"one that names a live peer's routing id, sends, never reads and leaves",
         [&] {
             Peer live(path, true, 3, "meter");
             ask(live, read);
             EXPECT_TRUE(answeredWhole(live));
             const std::string large(100000, 'x');
             for (int i = 0; i < 50; ++i) {
                 // Takes the name of the peer that is still connected, sends two bodies that are
                 // no request and leaves without reading. The chain stops at the first send that
                 // fails, since the server may have closed by then.
                 Peer borrower(path, true, 3, "meter");
                 borrower.SendFrame("", true) && borrower.SendFrame(large, false) && borrower.SendFrame("", true) &&
                     borrower.SendFrame(large, false);
             }
             // Only the live peer's connection remains: the fifty borrowers left none behind.
             EXPECT_TRUE(nuvl::Testing::Eventually([&] { return nuvl::Testing::ConnectionsHeld(path) == 1; }))
                 << nuvl::Testing::ConnectionsHeld(path);
             ask(live, read);
             EXPECT_TRUE(answeredWhole(live));
         }},
        {"a REQ with heartbeats waiting for a slow reply",
         [&] {
             zmq::context_t context(1);
             zmq::socket_t waiting(context, zmq::socket_type::req);
             waiting.set(zmq::sockopt::linger, 0);
             // Pings every 50 ms, while the timeout of a minute keeps the client from giving up
             // the connection by itself.
             waiting.set(zmq::sockopt::heartbeat_ivl, 50);
             waiting.set(zmq::sockopt::heartbeat_timeout, 60000);
             waiting.connect("ipc://" + path);
             ASSERT_TRUE(waiting.send(zmq::buffer(invoke("gate-heartbeats"))));
             ASSERT_TRUE(logic.gates.Arrived("gate-heartbeats"));
             Peers queued;
             // With the waiting client this makes MAX_CONNECTIONS, each with a request in
             // progress, so no newcomer may push one out.
             asking(queued, MAX_CONNECTIONS - 1);
             // Heartbeats go both ways while newcomers find every place in use, for longer than a
             // message may take to come.
             const auto until = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(PATIENCE_MS);
             while (std::chrono::steady_clock::now() < until) {
                 Peer newcomer(path);
                 std::this_thread::sleep_for(100ms);
             }
             logic.gates.Open("gate-heartbeats");
             EXPECT_EQ(zmqReply(waiting)["status"], "STD_INF_OK");
             allAnswered(queued);
         }},
        {"a reply larger than the socket's buffers, read slowly while newcomers come",
         [&] {
             constexpr std::size_t SIZE = 3000000;
             Peer reader(path);
             ask(reader, invoke("big", {{"size", SIZE}}));
             // Read on another thread with a pause, so the reply is still on its way while this
             // one fills the places and sends newcomers.
             auto reply = std::async(std::launch::async, [&] { return reader.Receive(WAIT_BOUND, 20ms); });
             Peer holder(path);
             Peers queued;
             // A fatal failure inside the lambda returns only from the lambda; the macro ends the
             // row as well.
             ASSERT_NO_FATAL_FAILURE(holdAndFill(holder, "gate-large", queued));
             // Each newcomer finds every place in use, for as long as the reader needs. The reader
             // must count as busy although its request has been answered, or its reply would be
             // cut.
             while (reply.wait_for(20ms) != std::future_status::ready) {
                 Peer newcomer(path);
             }
             const auto frames = reply.get();
             ASSERT_TRUE(frames.has_value()) << "the reply was cut";
             const json expected = {{"status", "STD_INF_OK"}, {"return", {{"text", PatternText(SIZE)}}}};
             EXPECT_TRUE(frames->back() == expected.dump());
             logic.gates.Open("gate-large");
             EXPECT_TRUE(answeredWhole(holder));
             allAnswered(queued);
         }},
        {"a DEALER with two requests in flight",
         [&] {
             zmq::context_t context(1);
             zmq::socket_t dealer(context, zmq::socket_type::dealer);
             dealer.set(zmq::sockopt::linger, 0);
             dealer.connect("ipc://" + path);
             // Both requests are sent at once on one connection, each to a gate of its own, so the
             // row decides when each reply is made.
             for (const char* name : {"gate-first", "gate-second"}) {
                 ASSERT_TRUE(dealer.send(zmq::message_t(), zmq::send_flags::sndmore));
                 ASSERT_TRUE(dealer.send(zmq::buffer(invoke(name))));
             }
             ASSERT_TRUE(logic.gates.Arrived("gate-first"));
             Peers queued;
             asking(queued, MAX_CONNECTIONS - 1);
             logic.gates.Open("gate-first");
             EXPECT_EQ(zmqReply(dealer)["status"], "STD_INF_OK");
             // Its second request is served now, and the first reply has gone whole.
             ASSERT_TRUE(logic.gates.Arrived("gate-second"));
             // The connection has already had one reply, but a second is owed. It has to keep its
             // place while newcomers press for longer than a message may take to come.
             const auto until = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(PATIENCE_MS);
             while (std::chrono::steady_clock::now() < until) {
                 Peer newcomer(path);
                 std::this_thread::sleep_for(100ms);
             }
             logic.gates.Open("gate-second");
             EXPECT_EQ(zmqReply(dealer)["status"], "STD_INF_OK");
             allAnswered(queued);
         }},
        {"a message that holds a SUBSCRIBE or CANCEL frame, then silence",
         [&] {
             // ZeroMQ passes those commands on as frames: the one marked last ends the message,
             // which is answered, and the frame after it is a message of its own, never answered.
             Peers quiet;
             for (long i = 0; i < MAX_CONNECTIONS; ++i) {
                 quiet.push_back(std::make_unique<Peer>(path));
                 Peer& peer = *quiet.back();
                 // CANCEL is joined on separately because a hexadecimal escape takes in all the
                 // hex digits after it, and C and A are such digits. In the other literal the S
                 // ends the escape.
                 const std::string command = i % 2 == 0 ? "\x09SUBSCRIBE" : std::string("\x06") + "CANCEL";
                 ASSERT_TRUE(peer.SendFrame("", true) && peer.SendRaw(Peer::Frame(command, 4))) << i;
                 const auto reply = peer.Receive(WAIT_BOUND);
                 ASSERT_TRUE(reply.has_value()) << i;
                 EXPECT_EQ(json::parse(reply->back())["status"], "STD_ERR_BAD_REQUEST") << i;
                 // One frame without a delimiter: nothing is owed for it, so the peer counts as
                 // quiet and may make room.
                 ASSERT_TRUE(peer.SendFrame("x", false)) << i;
             }
             EXPECT_EQ(client.Request(Client::MakeRequest("read", "n", "c"), WAIT_BOUND), ok);
             EXPECT_TRUE(anyClosed(quiet));
         }},
        {"a DEALER with three requests in flight, reading each reply as it comes",
         [&] { EXPECT_EQ(dealerLoses(400), 0); }},
        {"the same beside peers that ping and connections that come and go",
         [&] {
             Peers pinging;
             for (int i = 0; i < 60; ++i) {
                 pinging.push_back(std::make_unique<Peer>(path));
             }
             std::atomic<bool> done{false};
             // After they are made, the peers are used by this thread alone. It is joined before
             // they are destroyed at the end of the row.
             std::thread traffic([&] {
                 while (!done) {
                     for (const auto& peer : pinging) {
                         peer->SendRaw(ping);
                     }
                     Peer newcomer(path);
                     std::this_thread::sleep_for(75ms);
                 }
             });
             EXPECT_EQ(dealerLoses(400), 0);
             done = true;
             traffic.join();
         }},
        {"a client that stops reading its reply",
         [&] {
             Peer stopped(path);
             // Three million bytes do not fit in the socket's buffers, so the reply stays half
             // sent while the peer reads nothing.
             ask(stopped, invoke("big", {{"size", 3000000}}));
             Peer holder(path);
             Peers queued;
             ASSERT_NO_FATAL_FAILURE(holdAndFill(holder, "gate-unread", queued));
             // Refused while it may still read; then its place goes to a newcomer.
             std::unique_ptr<Peer> arriving;
             // Each try replaces the peer of the one before, until a newcomer is let in.
             EXPECT_TRUE(nuvl::Testing::Eventually([&] {
                 arriving = std::make_unique<Peer>(path);
                 return arriving->Connected();
             }));
             EXPECT_TRUE(stopped.ClosedByServer(WAIT_BOUND));
             logic.gates.Open("gate-unread");
             EXPECT_TRUE(answeredWhole(holder));
             allAnswered(queued);
         }},
        {"one that comes back under its routing id while the server is busy",
         [&] {
             Peer holder(path);
             ask(holder, invoke("gate-back"));
             ASSERT_TRUE(logic.gates.Arrived("gate-back"));
             {
                 // Asks under its name and leaves at the end of the block; the held server has not
                 // read the request yet.
                 Peer left(path, true, 3, "meter");
                 ask(left, read);
             }
             // Its first connection is closed, but the socket, busy, has yet to take that in.
             std::unique_ptr<Peer> back;
             EXPECT_TRUE(nuvl::Testing::Eventually([&] {
                 back = std::make_unique<Peer>(path, true, 3, "meter");
                 return back->Connected();
             }));
             ask(*back, read);
             logic.gates.Open("gate-back");
             EXPECT_TRUE(answeredWhole(holder));
             // The new connection gets the answer to its own request, although an earlier one of
             // the same name had asked too.
             EXPECT_TRUE(answeredWhole(*back));
         }},
        {"a client whose replies were dropped while it read nothing",
         [&] {
             nuvl::Testing::LogCapture capture(3);
             Peer greedy(path);
             // The count runs on through all the rows, so only the difference says anything about
             // this one.
             const std::size_t before = logic.invoked;
             constexpr std::size_t SENT = 6;
             for (std::size_t i = 0; i < SENT; ++i) {
                 ask(greedy, invoke("big", {{"size", 300000}}));
             }
             // All six replies have been made by now, and any that is missing later was dropped
             // and not left unasked.
             ASSERT_TRUE(nuvl::Testing::Eventually([&] { return logic.invoked == before + SENT; }));
             // Its replies wait until it has taken nothing for a while.
             EXPECT_TRUE(nuvl::Testing::Eventually(
                 [&] { return Logged(capture, "Dropped a reply for a client that left or took nothing"); }));
             // What was kept for it, taken now: its requests are all dealt with.
             std::size_t kept = 0;
             // Ends when nothing has come for half a second.
             while (greedy.Receive(500ms)) {
                 ++kept;
             }
             EXPECT_LT(kept, SENT);
             Peer holder(path);
             Peers queued;
             ASSERT_NO_FATAL_FAILURE(holdAndFill(holder, "gate-dropped", queued));
             // The greedy peer, the holder and the queue fill the places. The greedy one is owed
             // nothing any more, so it is the one that can go.
             Peer newcomer(path);
             EXPECT_TRUE(newcomer.Connected());
             EXPECT_TRUE(greedy.ClosedByServer(WAIT_BOUND));
             logic.gates.Open("gate-dropped");
             EXPECT_TRUE(answeredWhole(holder));
             allAnswered(queued);
         }},
        {"a message without a delimiter",
         [&] {
             Peer holder(path);
             Peers queued;
             ASSERT_NO_FATAL_FAILURE(holdAndFill(holder, "gate-bare", queued));
             Peer bare(path);
             // Takes the last place with a message that has no delimiter and so can never be
             // answered.
             ASSERT_TRUE(bare.SendFrame("x", true) && bare.SendFrame("y", false));
             // No request of its own: the one to make room, once its frames are read.
             std::unique_ptr<Peer> arriving;
             EXPECT_TRUE(nuvl::Testing::Eventually([&] {
                 arriving = std::make_unique<Peer>(path);
                 return arriving->Connected();
             }));
             Peer& newcomer = *arriving;
             // The newcomer that took over the place has to be served like the others, after the
             // gate opens.
             ask(newcomer, read);
             EXPECT_TRUE(bare.ClosedByServer(WAIT_BOUND));
             logic.gates.Open("gate-bare");
             EXPECT_TRUE(answeredWhole(newcomer));
             EXPECT_TRUE(answeredWhole(holder));
             allAnswered(queued);
         }},
        // Last: a client that never reads leaves requests that the server still takes after it has
        // gone, which would race the next row's requests to a gate.
        {"a client that never reads its large replies beside one that reads",
         [&] {
             // Named and kept to the end of the row, so the client goes on asking while the other
             // one reads.
             const auto never = neverReading(1);
             EXPECT_EQ(readerLoses(8), 0);
         }},
        {"several clients that never read beside one that reads",
         [&] {
             const auto never = neverReading(4);
             EXPECT_EQ(readerLoses(8), 0);
         }},
        {"a DEALER with three large requests in flight beside a client that never reads",
         [&] {
             const auto never = neverReading(1);
             EXPECT_EQ(dealerLoses(24, LARGE), 0);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::atomic<bool> done{false};
        std::atomic<long> most{0};
        // Looks at the server's connections every 5 ms while the row plays and keeps the highest
        // number. It alone writes most, so reading and then storing loses nothing.
        std::thread sampler([&] {
            while (!done) {
                most = std::max(most.load(), static_cast<long>(nuvl::Testing::ConnectionsHeld(path)));
                std::this_thread::sleep_for(5ms);
            }
        });
        row.play();
        // The sampler is stopped before its result is read, and before the peers' leaving is
        // checked.
        done = true;
        sampler.join();
        // Connections that are being closed still count for a moment, so their own bound is added
        // to that of the places.
        EXPECT_LE(most.load(), MAX_CONNECTIONS + nuv::kelm::ipc::MAX_CLOSING);
        // The row's peers were local to its function and are gone. All places must come free
        // before the next row begins, or it would start with some already taken.
        EXPECT_TRUE(nuvl::Testing::Eventually([&] { return nuvl::Testing::ConnectionsHeld(path) == 0; }))
            << nuvl::Testing::ConnectionsHeld(path);
    }
}

}  // namespace
