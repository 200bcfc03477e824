#include "graph/connection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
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
#include "graph/waiting_replies.h"
#include "lifecycle/threading.h"

namespace nuv::kelm {

namespace {
const std::string CLASS_NAME = "VerdanConnector";

// What ZeroMQ queues for one client. A reply that finds its client's queue full waits in the
// server (graph/waiting_replies.h); a client that sends faster than it is served waits, as ZeroMQ
// stops reading its connection.
constexpr int REPLIES_QUEUED_PER_CLIENT = 1;
constexpr int REQUESTS_QUEUED_PER_CLIENT = 1;

nuvl::Log::Throttle malformed;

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

}  // namespace

struct VerdanConnector::Impl : ipc::Outlet {
    zmq::context_t context{1};
    zmq::socket_t socket{context, zmq::socket_type::router};
    ipc::SocketPlace place;
    int wakeFd = -1;
    bool guarded = false;
    std::thread thread;
    ipc::WaitingReplies waiting{*this};

    ~Impl() override
    {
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

    Handed SendEnvelope(std::vector<zmq::message_t>& envelope) override;
    bool SendText(zmq::message_t& text) override;
    std::int64_t NowNs() override { return ipc::Places::NowNs(); }
    std::int64_t LastTakenNs(const ipc::Places::Sender& sender) override { return ipc::Places::LastTakenNs(sender); }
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
    ipc::Delivery delivery;
    delivery.sender = ipc::Places::SenderOf(SenderDescriptor(parts.back()));
    ipc::Places::RequestTaken(delivery.sender);
    if (!waiting.TakesAnother(parts.front().to_string_view(), delivery.sender)) {
        return;
    }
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
    delivery.envelope = std::move(parts);
    waiting.Deliver(std::move(delivery));
}

ipc::Outlet::Handed VerdanConnector::Impl::SendEnvelope(std::vector<zmq::message_t>& envelope)
{
    try {
        // ZeroMQ refuses a message at its first frame when the client's queue is full; it takes the
        // rest of one whose first frame it took.
        if (!socket.send(envelope.front(), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
            return Handed::FULL;
        }
        for (std::size_t i = 1; i < envelope.size(); ++i) {
            if (!socket.send(envelope[i], zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
                return Handed::GONE;
            }
        }
        return Handed::SENT;
    } catch (const zmq::error_t& failure) {
        if (failure.num() != EHOSTUNREACH) {
            throw;
        }
        return Handed::GONE;
    }
}

bool VerdanConnector::Impl::SendText(zmq::message_t& text)
{
    try {
        return socket.send(text, zmq::send_flags::dontwait).has_value();
    } catch (const zmq::error_t& failure) {
        if (failure.num() != EHOSTUNREACH) {
            throw;
        }
        return false;
    }
}

void VerdanConnector::Impl::Serve(VerdanKelmDatabase& database)
{
    zmq_pollitem_t items[2] = {{socket.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd, ZMQ_POLLIN, 0}};
    ipc::IdleTrim trim;
    while (true) {
        const int ready = zmq_poll(items, 2, waiting.PollMs(ipc::TRIM_WHEN_IDLE_MS));
        if (ready < 0) {
            if (zmq_errno() == EINTR) {
                continue;
            }
            throw zmq::error_t();
        }
        if (ready == 0) {
            ipc::Places::ServerIdle();
            if (waiting.Empty()) {
                trim.QuietRound();
            } else {
                waiting.Flush(ipc::WaitingReplies::Round::QUIET);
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
        waiting.Flush(ipc::WaitingReplies::Round::AFTER_REQUEST);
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
