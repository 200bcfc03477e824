#include "graph/waiting_replies.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/server_bounds.h"
#include "support/log_capture.h"

namespace {

using nuv::kelm::ipc::Delivery;
using nuv::kelm::ipc::MAX_HELD_REPLIES;
using nuv::kelm::ipc::MAX_WAITING_BYTES;
using nuv::kelm::ipc::MAX_WAITING_REPLIES;
using nuv::kelm::ipc::Outlet;
using nuv::kelm::ipc::ReplyText;
using nuv::kelm::ipc::WaitingReplies;
namespace Places = nuv::kelm::ipc::Places;

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::int64_t MS = 1000000;

// ZeroMQ's side, played by the test: how many more messages each client's queue takes, which
// clients have left, and the texts handed on, kept until the test lets them go.
class TestOutlet : public Outlet {
public:
    Handed SendEnvelope(std::vector<zmq::message_t>& envelope) override
    {
        const std::string id = envelope.front().to_string();
        if (gone.count(id) != 0) {
            return Handed::GONE;
        }
        if (room[id] == 0) {
            return Handed::FULL;
        }
        --room[id];
        to = id;
        return Handed::SENT;
    }
    bool SendText(zmq::message_t& text) override
    {
        received[to].push_back(Tag(text.to_string_view()));
        kept.push_back(std::move(text));
        return true;
    }
    std::int64_t NowNs() override { return now; }
    std::int64_t LastTakenNs(const Places::Sender& sender) override { return sender.serial == LEFT ? -1 : taken; }

    // The first word of a text: its tag, or the status of an error reply.
    static std::string Tag(std::string_view text)
    {
        if (text.rfind("{", 0) == 0) {
            return nlohmann::json::parse(text)["status"].get<std::string>();
        }
        return std::string(text.substr(0, text.find(' ')));
    }

    static constexpr std::uint64_t LEFT = 99;
    std::map<std::string, int> room;
    std::set<std::string> gone;
    std::map<std::string, std::vector<std::string>> received;
    std::vector<zmq::message_t> kept;
    std::int64_t now = 1000 * MS;
    std::int64_t taken = 0;
    std::string to;
};

// A reply for the client, of about size bytes, whose text begins with its tag.
Delivery Reply(const std::string& client, const std::string& tag, std::size_t size = 100,
               Places::Sender sender = {})
{
    Delivery delivery;
    delivery.envelope.emplace_back(client.data(), client.size());
    delivery.envelope.emplace_back();
    delivery.sender = sender;
    delivery.reply = std::make_unique<ReplyText>(tag + " ");
    static const std::string filler(MiB, 'x');
    while (delivery.reply->Text().size() + filler.size() <= size) {
        delivery.reply->Append(filler);
    }
    delivery.reply->Append(filler.data(), size - std::min(size, delivery.reply->Text().size()));
    return delivery;
}

// Asks for the client's next reply as the server does: only when it may wait.
bool Ask(WaitingReplies& waiting, const std::string& client, const std::string& tag, std::size_t size = 100)
{
    if (!waiting.TakesAnother(client, {})) {
        return false;
    }
    waiting.Deliver(Reply(client, tag, size));
    return true;
}

using Texts = std::vector<std::string>;

TEST(WaitingReplies, EachClientsRepliesGoInOrderAsRoomComesAndWaitOnlyForAWhile)
{
    TestOutlet outlet;
    WaitingReplies waiting(outlet);
    outlet.room["a"] = 1;
    for (const char* tag : {"a1", "a2", "a3", "a4"}) {
        ASSERT_TRUE(Ask(waiting, "a", tag));
    }
    outlet.room["b"] = 5;
    ASSERT_TRUE(Ask(waiting, "b", "b1"));
    EXPECT_EQ(outlet.received["a"], Texts{"a1"});
    EXPECT_EQ(outlet.received["b"], Texts{"b1"});

    // Quiet rounds back off while nothing gets out, and try at once again when something has.
    EXPECT_EQ(waiting.PollMs(500), 1);
    waiting.Flush(WaitingReplies::Round::QUIET);
    waiting.Flush(WaitingReplies::Round::QUIET);
    EXPECT_EQ(waiting.PollMs(500), 4);
    // A reply for a client whose earlier replies wait goes behind them, whatever room there is now.
    ASSERT_TRUE(waiting.TakesAnother("a", {}));
    outlet.room["a"] = 1;
    waiting.Deliver(Reply("a", "a5"));
    EXPECT_EQ(outlet.received["a"], Texts{"a1"});
    outlet.room["a"] = 2;
    waiting.Flush(WaitingReplies::Round::QUIET);
    EXPECT_EQ(outlet.received["a"], (Texts{"a1", "a2", "a3"}));
    EXPECT_EQ(waiting.PollMs(500), 1);

    // A client that took something lately keeps its replies; one that took nothing for a while
    // loses them, with a line.
    nuvl::Testing::LogCapture capture(3);
    outlet.now += nuv::kelm::ipc::READER_PATIENCE_MS * MS + MS;
    outlet.taken = outlet.now - MS;
    ASSERT_TRUE(Ask(waiting, "a", "a6"));
    waiting.Flush(WaitingReplies::Round::QUIET);
    EXPECT_FALSE(waiting.Empty());
    EXPECT_FALSE(capture.Contains(3, "Dropped a reply"));
    outlet.now += nuv::kelm::ipc::READER_PATIENCE_MS * MS + MS;
    waiting.Flush(WaitingReplies::Round::QUIET);
    EXPECT_TRUE(waiting.Empty());
    EXPECT_TRUE(capture.Contains(3, "Dropped a reply for a client that left or took nothing for 5000 ms"));
    EXPECT_EQ(outlet.received["a"], (Texts{"a1", "a2", "a3"}));
    EXPECT_EQ(waiting.PollMs(500), 500);

    // The next reply that must wait is tried again soon, whatever the rounds before found.
    ASSERT_TRUE(Ask(waiting, "a", "a7"));
    EXPECT_EQ(waiting.PollMs(500), 1);

    // Once ZeroMQ has let every text go, only what waits is counted.
    outlet.kept.clear();
    EXPECT_EQ(waiting.Held(), waiting.WaitingFor("a"));
}

TEST(WaitingReplies, RepliesForAClientThatLeftAreDroppedAtOnceOrHandedToNobody)
{
    TestOutlet outlet;
    WaitingReplies waiting(outlet);
    waiting.Deliver(Reply("a", "a1", 100, {0, TestOutlet::LEFT}));
    EXPECT_FALSE(waiting.Empty());
    waiting.Flush(WaitingReplies::Round::QUIET);
    EXPECT_TRUE(waiting.Empty());

    outlet.gone.insert("b");
    waiting.Deliver(Reply("b", "b1"));
    EXPECT_TRUE(waiting.Empty());
    EXPECT_TRUE(outlet.received["b"].empty());
    EXPECT_EQ(waiting.Held(), 0u);
}

// A client that never reads may make the server hold only its share: past either of its bounds,
// its requests are not answered, and other clients' replies still wait.
TEST(WaitingReplies, AClientThatNeverReadsStopsAtItsOwnBound)
{
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t waits;  // replies kept before the bound is passed
        const char* line;
    };
    const std::size_t large = 5 * MiB;
    const std::vector<Case> cases = {
        {"small replies, by their count", 100, MAX_WAITING_REPLIES, "16 replies wait for its client, its bound"},
        {"large replies, by their bytes, the last one let in while under them", large,
         (MAX_WAITING_BYTES + large - 1) / large, "past its bound of 16777216"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        nuvl::Testing::LogCapture capture(3);
        TestOutlet outlet;
        WaitingReplies waiting(outlet);
        std::size_t answered = 0;
        while (answered < 100 && Ask(waiting, "never", "n" + std::to_string(answered), test.size)) {
            ++answered;
        }
        EXPECT_EQ(answered, test.waits);
        EXPECT_TRUE(capture.Contains(3, test.line));
        ASSERT_TRUE(Ask(waiting, "other", "o1", test.size));
        EXPECT_TRUE(Ask(waiting, "other", "o2", test.size));
        // Once it reads, it is answered again, in order.
        outlet.room["never"] = 2;
        ASSERT_TRUE(Ask(waiting, "never", "later", test.size));
        EXPECT_EQ(outlet.received["never"], (Texts{"n0", "n1"}));
    }
}

// When all clients' replies would pass their bound, the client that holds the most gives way,
// oldest first; a reply is replaced only when no client holds more than its own.
TEST(WaitingReplies, AtTheBoundOfAllTheClientThatHoldsTheMostGivesWay)
{
    nuvl::Testing::LogCapture capture(3);
    TestOutlet outlet;
    WaitingReplies waiting(outlet);
    // Six clients that never read hold 6 MiB replies up to their own bounds, one 7 MiB ones.
    ASSERT_TRUE(Ask(waiting, "most", "m1", 7 * MiB));
    ASSERT_TRUE(Ask(waiting, "most", "m2", 7 * MiB));
    ASSERT_TRUE(Ask(waiting, "most", "m3", 7 * MiB));
    for (const std::string client : {"n1", "n2", "n3", "n4", "n5"}) {
        while (Ask(waiting, client, client, 6 * MiB)) {
        }
    }
    ASSERT_TRUE(Ask(waiting, "few", "f1", 6 * MiB));
    ASSERT_TRUE(Ask(waiting, "few", "f2", 6 * MiB));
    ASSERT_LE(waiting.Held(), MAX_HELD_REPLIES);
    ASSERT_GT(waiting.Held() + 6 * MiB, MAX_HELD_REPLIES);
    const std::size_t most = waiting.WaitingFor("most");

    // A client that holds nothing is answered: the oldest reply of the one that holds the most
    // goes instead.
    outlet.room["reader"] = 1;
    ASSERT_TRUE(Ask(waiting, "reader", "r1", 6 * MiB));
    EXPECT_EQ(outlet.received["reader"], Texts{"r1"});
    EXPECT_TRUE(capture.Contains(3, "the oldest of the client that holds the most"));
    EXPECT_LT(waiting.WaitingFor("most"), most);
    EXPECT_GT(waiting.WaitingFor("few"), 0u);
    outlet.room["most"] = 5;
    waiting.Flush(WaitingReplies::Round::AFTER_REQUEST);
    EXPECT_EQ(outlet.received["most"], (Texts{"m2", "m3"}));
}

// A reply that ZeroMQ holds cannot give way: with nothing waiting anywhere, a reply past the bound
// of all is replaced by an error.
TEST(WaitingReplies, AReplyIsReplacedWhenNoneThatWaitsCanGiveWay)
{
    nuvl::Testing::LogCapture capture(3);
    TestOutlet full;
    WaitingReplies handed(full);
    for (int i = 0; handed.Held() + 9 * MiB <= MAX_HELD_REPLIES; ++i) {
        const std::string client = "h" + std::to_string(i);
        full.room[client] = 1;
        ASSERT_TRUE(Ask(handed, client, client, 8 * MiB));
    }
    // A reply that waits would not make room: it is kept.
    ASSERT_TRUE(Ask(handed, "waits", "w1", 6 * MiB));
    const std::size_t waits = handed.WaitingFor("waits");
    ASSERT_GT(waits, 0u);
    full.room["late"] = 1;
    ASSERT_TRUE(Ask(handed, "late", "l1", 9 * MiB));
    EXPECT_EQ(full.received["late"], Texts{"STD_ERR_INTERNAL_ERROR"});
    EXPECT_TRUE(capture.Contains(3, "Replaced a reply of"));
    EXPECT_EQ(handed.WaitingFor("waits"), waits);
    EXPECT_FALSE(capture.Contains(3, "the oldest of the client"));
    full.kept.clear();
    EXPECT_EQ(handed.Held(), waits);
}

}  // namespace
