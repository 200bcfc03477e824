#pragma once
// Replies that found their client's queue in ZeroMQ full: kept in the server, each client's in
// order, until there is room, within a bound per client and one for all clients together.
//
// A client that never reads may make replies wait here only up to its own share: past it, its newer
// requests are dropped unanswered, before any work is spent on them. When the replies of all clients
// together would pass their bound, the client with the most waiting here gives way, its oldest reply
// first, before a reply for a client with less waiting is replaced. What ZeroMQ holds (two replies a
// client at most) counts towards the bound of all, but belongs to no client's share and cannot give
// way.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include "graph/connection_places.h"
#include "graph/reply_text.h"

namespace nuv::kelm::ipc {

// A reply with the envelope that routes it back (the routing id first), as long as it is the
// server's to deliver.
struct Delivery {
    std::vector<zmq::message_t> envelope;
    std::unique_ptr<ReplyText> reply;
    Places::Sender sender;
    std::int64_t sinceNs = 0;  // answered
    std::size_t held = 0;      // counted in the bytes held
};

// Where replies go: ZeroMQ's socket in the server, a stand-in in a test.
class Outlet {
public:
    enum class Handed : std::uint8_t { SENT, FULL, GONE };
    virtual ~Outlet() = default;
    // Hands the envelope's frames on, the text to follow. FULL, with nothing taken, when the
    // client's queue has no room; GONE when the client is not there.
    virtual Handed SendEnvelope(std::vector<zmq::message_t>& envelope) = 0;
    // Hands the text on behind its envelope; the message is the outlet's once taken.
    virtual bool SendText(zmq::message_t& text) = 0;
    virtual std::int64_t NowNs() = 0;
    // When the sender's connection last took bytes sent to it; -1 once it has closed.
    virtual std::int64_t LastTakenNs(const Places::Sender& sender) = 0;
};

class WaitingReplies {
public:
    explicit WaitingReplies(Outlet& outlet);
    ~WaitingReplies();
    WaitingReplies(const WaitingReplies&) = delete;
    WaitingReplies& operator=(const WaitingReplies&) = delete;

    // Whether the client's next reply may wait if it must. Its waiting replies are tried first;
    // past its bound, its next reply would only be dropped, so its request is not worth answering:
    // false then, the request of sender counted as dropped and a line saying which bound was passed.
    bool TakesAnother(std::string_view client, const Places::Sender& sender);
    // Sends the reply at once, or keeps it behind the client's earlier ones. Where the replies of
    // all clients would pass their bound, the client with the most waiting gives way, oldest first,
    // while it has more waiting than the reply's own client, if that makes room; failing that, the
    // reply is replaced by an error.
    void Deliver(Delivery delivery);

    // Sends what waits, each client's in order, as far as their queues take it, and drops what
    // waits for a client that has gone or taken nothing for a while. After a request served, or
    // on a quiet round, which backs off while nothing gets out.
    enum class Round : std::uint8_t { AFTER_REQUEST, QUIET };
    void Flush(Round round);

    bool Empty() const { return clients.empty(); }
    // How long the server may wait for a request before the next Flush.
    int PollMs(int idleMs) const { return clients.empty() ? idleMs : retryMs; }
    // Bytes of replies not yet taken: those waiting here, and those the outlet holds.
    std::size_t Held() const;
    // Bytes waiting for the client.
    std::size_t WaitingFor(std::string_view client) const;

private:
    struct Client {
        std::deque<Delivery> replies;
        std::size_t bytes = 0;  // their held bytes
    };
    using Clients = std::unordered_map<std::string, Client>;

    Outlet::Handed Send(Delivery& delivery);
    // Whether bytes more fit in the bound of all clients, once others have given way; none gives way
    // where that would not make room.
    bool Admit(std::string_view client, std::size_t bytes);
    // Bytes that the clients holding more than than would give up, oldest first, until they do not.
    std::size_t CouldGiveWay(std::size_t than) const;
    // Sends the client's replies in order while its queue takes them; drops those at its head that
    // have waited past patience. True when any got out.
    bool SendFrom(Client& client, std::int64_t nowNs);
    // The reply is no longer the server's: handed on, for nobody, or dropped.
    void Settle(Delivery& delivery, bool dropped);
    // Drops the oldest reply of the client with the most waiting, if it has more than than.
    bool GiveWay(std::size_t than);

    Outlet& outlet;
    Clients clients;
    int retryMs;
    // Shared with the replies that the outlet holds, which count themselves off when let go.
    std::shared_ptr<std::atomic<std::size_t>> held;
};

}  // namespace nuv::kelm::ipc
