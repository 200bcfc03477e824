#include "graph/connection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "core/block_pool.h"
#include "core/root_logger.h"
#include "core/throttle.h"
#include "graph/connection_places.h"
#include "graph/descriptor_guard.h"
#include "graph/server_bounds.h"
#include "graph/memory_policy.h"
#include "graph/request_codec.h"
#include "graph/socket_place.h"
#include "lifecycle/threading.h"

namespace nuv::kelm {

namespace {
const std::string CLASS_NAME = "VerdanConnector";

// What ZeroMQ queues for one client. A reply that finds its client's queue full waits in the
// server, behind that client's earlier ones; a client that sends faster than it is served waits, as
// ZeroMQ stops reading its connection.
constexpr int REPLIES_QUEUED_PER_CLIENT = 1;
constexpr int REQUESTS_QUEUED_PER_CLIENT = 1;

// How soon a reply waiting for room is tried again: at once after each request served, else after
// this long, doubled while no reply gets out, up to the most.
constexpr int RETRY_MS = 1;
constexpr int MOST_RETRY_MS = 32;
// What a waiting reply holds besides its text and its envelope's bytes.
constexpr std::size_t WAITING_OVERHEAD = 512;

// Bytes of replies not yet taken by their clients: those waiting in the server, and those that
// ZeroMQ holds, written but not yet passed on.
std::atomic<std::size_t> heldReplies{0};

nuvl::Log::Throttle malformed;
nuvl::Log::Throttle undelivered;
nuvl::Log::Throttle overBudget;

void ReleaseReply(void* /*data*/, void* hint)
{
    auto* reply = static_cast<ipc::ReplyText*>(hint);
    const std::size_t size = reply->Text().size();
    delete reply;
    heldReplies -= size;
    ipc::NoteActivity();
}

// The frames of a request up to and including the first empty one route its reply back: the
// routing id that the socket put first, then the requester's envelope. Zero when there is none.
std::size_t EnvelopeSize(const std::vector<zmq::message_t>& parts)
{
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].size() == 0) {
            return i + 1;
        }
    }
    return 0;
}

// The descriptor of the connection a message came on, which ZeroMQ gives each message it read;
// -1 when there is none.
int SenderDescriptor(zmq::message_t& part)
{
    const char* text = zmq_msg_gets(part.handle(), "__fd");
    if (text == nullptr) {
        return -1;
    }
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && fd >= 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
}

// A reply with the envelope that routes it back, as long as it is the server's to deliver.
struct Delivery {
    std::vector<zmq::message_t> envelope;
    std::unique_ptr<ipc::ReplyText> reply;
    ipc::Places::Sender sender;
    std::int64_t sinceNs = 0;  // answered
    std::size_t held = 0;      // counted in heldReplies
};

enum class Outcome : std::uint8_t { SENT, FULL, GONE };

}  // namespace

struct VerdanConnector::Impl {
    zmq::context_t context{1};
    zmq::socket_t socket{context, zmq::socket_type::router};
    ipc::SocketPlace place;
    int wakeFd = -1;
    bool guarded = false;
    std::thread thread;
    // Replies that found their client's queue full, in order, by routing id.
    std::unordered_map<std::string, std::deque<Delivery>> waiting;
    int retryMs = RETRY_MS;

    ~Impl()
    {
        for (const auto& [id, queue] : waiting) {
            for (const Delivery& delivery : queue) {
                heldReplies -= delivery.held;
            }
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
        if (guarded) {
            // Connections closed with the socket are not dropped ones.
            ipc::ReleaseListener();
        }
        socket.close();
    }

    void Serve(VerdanKelmDatabase& database);
    void Answer(VerdanKelmDatabase& database, std::vector<zmq::message_t>& parts);
    // Sends the reply at once, or keeps it behind the client's earlier ones.
    void Deliver(Delivery delivery);
    // Sends the replies that wait, each client's in order, as far as their queues take them, and
    // drops those whose client has gone or has taken nothing for a while. True when any got out.
    bool SendWaiting();
    // Hands the reply to ZeroMQ behind its envelope; the reply is ZeroMQ's once sent.
    Outcome Send(Delivery& delivery);
    // The reply is no longer the server's: handed to ZeroMQ, for nobody, or dropped.
    void Settled(Delivery& delivery, bool dropped);
};

void VerdanConnector::Impl::Answer(VerdanKelmDatabase& database, std::vector<zmq::message_t>& parts)
{
    const std::size_t envelope = EnvelopeSize(parts);
    if (envelope == 0) {
        // Not a request: answering it would reply to nobody that asked.
        unsigned long skipped = 0;
        if (malformed.Due(skipped)) {
            NUVL_LOG(3, "[%lu][%s] %s: Dropped a message without a request envelope (%lu more dropped before)",
                     "Serve", skipped);
        }
        return;
    }
    // Taken now: by the time the reply is dropped, another connection may have the descriptor.
    Delivery delivery;
    delivery.sender = ipc::Places::SenderOf(SenderDescriptor(parts.back()));
    ipc::Places::RequestTaken(delivery.sender);
    std::vector<std::string_view> frames;
    for (std::size_t i = envelope; i < parts.size(); ++i) {
        frames.emplace_back(static_cast<const char*>(parts[i].data()), parts[i].size());
    }
    // The answer's small blocks come from the pool, which keeps them between answers.
    delivery.reply = std::make_unique<ipc::ReplyText>();
    {
        const nuvl::Memory::BlockPoolScope pooled;
        *delivery.reply = ipc::AnswerRequest(database, frames);
    }
    frames.clear();
    parts.resize(envelope);
    std::size_t envelopeBytes = WAITING_OVERHEAD;
    for (const zmq::message_t& part : parts) {
        envelopeBytes += part.size();
    }
    const std::size_t size = delivery.reply->Text().size();
    if (heldReplies.load() + size + envelopeBytes > ipc::MAX_HELD_REPLIES) {
        unsigned long skipped = 0;
        if (overBudget.Due(skipped)) {
            NUVL_LOG(3, "[%lu][%s] %s: Replaced a reply of %zu bytes: replies not taken by their clients hold %zu bytes (%lu more before)",
                     "Serve", size, heldReplies.load(), skipped);
        }
        *delivery.reply = ipc::ReplyText(ipc::ErrorReply(VerdanKELMStatus::STD_ERR_INTERNAL_ERROR, "",
                                                         "replies not taken by their clients exceed " +
                                                             std::to_string(ipc::MAX_HELD_REPLIES) + " bytes"));
    }
    delivery.envelope = std::move(parts);
    delivery.held = delivery.reply->Text().size() + envelopeBytes;
    delivery.sinceNs = ipc::Places::NowNs();
    heldReplies += delivery.held;
    Deliver(std::move(delivery));
}

void VerdanConnector::Impl::Deliver(Delivery delivery)
{
    const auto found = waiting.find(delivery.envelope.front().to_string());
    if (found != waiting.end()) {
        found->second.push_back(std::move(delivery));
        return;
    }
    const Outcome outcome = Send(delivery);
    if (outcome == Outcome::FULL) {
        std::string id = delivery.envelope.front().to_string();
        waiting[std::move(id)].push_back(std::move(delivery));
        return;
    }
    Settled(delivery, false);
}

bool VerdanConnector::Impl::SendWaiting()
{
    const std::int64_t now = ipc::Places::NowNs();
    bool sent = false;
    for (auto client = waiting.begin(); client != waiting.end();) {
        std::deque<Delivery>& queue = client->second;
        while (!queue.empty()) {
            Delivery& first = queue.front();
            const Outcome outcome = Send(first);
            if (outcome == Outcome::FULL) {
                const std::int64_t taken = ipc::Places::LastTakenNs(first.sender);
                const bool gone = first.sender.serial != 0 && taken < 0;
                if (!gone && now - std::max(first.sinceNs, taken) < std::int64_t{ipc::READER_PATIENCE_MS} * 1000000) {
                    break;
                }
            }
            sent = sent || outcome == Outcome::SENT;
            Settled(first, outcome == Outcome::FULL);
            queue.pop_front();
        }
        client = queue.empty() ? waiting.erase(client) : std::next(client);
    }
    return sent;
}

void VerdanConnector::Impl::Settled(Delivery& delivery, bool dropped)
{
    heldReplies -= delivery.held;
    delivery.held = 0;
    delivery.reply.reset();
    if (!dropped) {
        // Sent, or for a client that left before its reply: nobody is waiting for it.
        ipc::Places::ReplyHanded(delivery.sender);
        return;
    }
    ipc::Places::ReplyDropped(delivery.sender);
    ipc::NoteActivity();
    unsigned long skipped = 0;
    if (undelivered.Due(skipped)) {
        NUVL_LOG(3, "[%lu][%s] %s: Dropped a reply for a client that left or took nothing for %d ms (%lu more before)",
                 "Serve", ipc::READER_PATIENCE_MS, skipped);
    }
}

Outcome VerdanConnector::Impl::Send(Delivery& delivery)
{
    std::vector<zmq::message_t>& envelope = delivery.envelope;
    try {
        // ZeroMQ refuses a message at its first frame when the client's queue is full; it takes the
        // rest of one whose first frame it took.
        if (!socket.send(envelope.front(), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
            return Outcome::FULL;
        }
        for (std::size_t i = 1; i < envelope.size(); ++i) {
            if (!socket.send(envelope[i], zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
                return Outcome::GONE;
            }
        }
        // From here ZeroMQ holds the text and counts it off when it lets it go.
        heldReplies -= delivery.held - delivery.reply->Text().size();
        delivery.held = 0;
        // The message takes the text over instead of copying it; a large answer is held once.
        const std::string_view text = delivery.reply->Text();
        zmq::message_t message(const_cast<char*>(text.data()), text.size(), ReleaseReply, delivery.reply.get());
        delivery.reply.release();
        return socket.send(message, zmq::send_flags::dontwait) ? Outcome::SENT : Outcome::GONE;
    } catch (const zmq::error_t& failure) {
        if (failure.num() != EHOSTUNREACH) {
            throw;
        }
        return Outcome::GONE;
    }
}

void VerdanConnector::Impl::Serve(VerdanKelmDatabase& database)
{
    zmq_pollitem_t items[2] = {{socket.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd, ZMQ_POLLIN, 0}};
    ipc::IdleTrim trim;
    while (true) {
        const int ready = zmq_poll(items, 2, waiting.empty() ? ipc::TRIM_WHEN_IDLE_MS : retryMs);
        if (ready < 0) {
            if (zmq_errno() == EINTR) {
                continue;
            }
            throw zmq::error_t();
        }
        if (ready == 0) {
            ipc::Places::ServerIdle();
            if (waiting.empty()) {
                trim.QuietRound();
            } else {
                retryMs = SendWaiting() ? RETRY_MS : std::min(2 * retryMs, MOST_RETRY_MS);
            }
            continue;
        }
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            return;
        }
        if ((items[0].revents & ZMQ_POLLIN) == 0) {
            continue;
        }
        // A message arrives whole: its frames are all there once the first is.
        std::vector<zmq::message_t> parts;
        do {
            zmq::message_t part;
            if (!socket.recv(part, zmq::recv_flags::dontwait)) {
                break;
            }
            parts.push_back(std::move(part));
        } while (parts.back().more());
        if (!parts.empty()) {
            ipc::NoteActivity();
            Answer(database, parts);
        }
        if (!waiting.empty() && SendWaiting()) {
            retryMs = RETRY_MS;
        }
        if ((socket.get(zmq::sockopt::events) & ZMQ_POLLIN) == 0) {
            ipc::Places::ServerIdle();
        }
    }
}

VerdanConnector::VerdanConnector(VerdanKelmDatabase& database) : database(database) {}

VerdanConnector::~VerdanConnector()
{
    Stop();
}

StatusCode VerdanConnector::ConnectToHead(std::string module, std::string extension, ipc::ServerType /*type*/)
{
    if (impl) {
        NUVL_LOG(3, "[%lu][%s] %s: Already serving on %s", "ConnectToHead", impl->place.Path().c_str());
        return Code::BIND_FAILED;
    }
    auto server = std::make_unique<Impl>();
    std::string why;
    if (!server->place.Open(module, extension, why)) {
        NUVL_LOG(3, "[%lu][%s] %s: Cannot serve: %s", "ConnectToHead", why.c_str());
        return Code::BIND_FAILED;
    }
    const int listener = server->place.TakeListener();
    if (!ipc::GuardListener(listener, why)) {
        NUVL_LOG(3, "[%lu][%s] %s: Cannot serve: %s", "ConnectToHead", why.c_str());
        ::close(listener);
        return Code::BIND_FAILED;
    }
    server->guarded = true;
    try {
        // A reply sent just before Stop still gets out; a peer that does not read delays Stop
        // by this much at most.
        server->socket.set(zmq::sockopt::linger, 500);
        server->socket.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(ipc::MAX_FRAME_SIZE));
        server->socket.set(zmq::sockopt::sndhwm, REPLIES_QUEUED_PER_CLIENT);
        server->socket.set(zmq::sockopt::rcvhwm, REQUESTS_QUEUED_PER_CLIENT);
        // A reply that cannot be queued fails its send instead of vanishing unseen.
        server->socket.set(zmq::sockopt::router_mandatory, true);
        // ZeroMQ never reads from a peer that names the routing id of one it still holds. The guard
        // refuses a peer that names a live connection's; one whose earlier connection has closed,
        // but whose end ZeroMQ's socket has yet to take in, takes its routing id over.
        server->socket.set(zmq::sockopt::router_handover, true);
        // A peer that connects and never finishes its handshake holds a connection this long at most.
        server->socket.set(zmq::sockopt::handshake_ivl, ipc::HANDSHAKE_TIME_MS);
        // ZeroMQ serves the socket made above instead of making its own, and closes it.
        server->socket.set(zmq::sockopt::use_fd, listener);
        server->socket.bind("ipc://" + server->place.Path());
    } catch (const zmq::error_t& bindError) {
        NUVL_LOG(3, "[%lu][%s] %s: Cannot bind %s: %s", "ConnectToHead", server->place.Path().c_str(),
                 bindError.what());
        ::close(listener);
        return Code::BIND_FAILED;
    }
    server->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->wakeFd < 0) {
        NUVL_LOG(3, "[%lu][%s] %s: Cannot make the server thread's wake-up descriptor: %s", "ConnectToHead",
                 std::strerror(errno));
        return Code::THREAD_START_FAILED;
    }
    Impl* running = server.get();
    try {
        server->thread = std::thread([this, running] {
            try {
                running->Serve(database);
            } catch (const std::exception& failure) {
                NUVL_LOG(3, "[%lu][%s] %s: Server thread failed: %s", "Serve", failure.what());
                if (auto* monitor = nuvl::Threading::CurrentMonitor()) {
                    monitor->ReportFailure(CLASS_NAME, Code::INTERNAL_FAILURE);
                }
            }
        });
    } catch (const std::system_error& startError) {
        NUVL_LOG(3, "[%lu][%s] %s: Cannot start the server thread: %s", "ConnectToHead", startError.what());
        return Code::THREAD_START_FAILED;
    }
    impl = std::move(server);
    return Code::OK;
}

void VerdanConnector::Stop()
{
    if (!impl) {
        return;
    }
    const std::uint64_t one = 1;
    if (::write(impl->wakeFd, &one, sizeof one) < 0) {
        NUVL_LOG(3, "[%lu][%s] %s: Cannot wake the server thread: %s", "Stop", std::strerror(errno));
    }
    if (impl->thread.joinable()) {
        impl->thread.join();
    }
    impl.reset();
}

}  // namespace nuv::kelm
