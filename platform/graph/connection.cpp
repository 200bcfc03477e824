#include "graph/connection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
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
#include "lifecycle/threading.h"

namespace nuv::kelm {

namespace {
const std::string CLASS_NAME = "VerdanConnector";

// What may wait for one client. A client that does not read holds this many replies besides the
// one being written, and later ones are dropped; a client that sends faster than it is served
// waits, as ZeroMQ stops reading its connection.
constexpr int REPLIES_QUEUED_PER_CLIENT = 1;
constexpr int REQUESTS_QUEUED_PER_CLIENT = 1;

// Bytes of replies that ZeroMQ holds, written but not yet passed to their clients.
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

}  // namespace

struct VerdanConnector::Impl {
    zmq::context_t context{1};
    zmq::socket_t socket{context, zmq::socket_type::router};
    ipc::SocketPlace place;
    int wakeFd = -1;
    bool guarded = false;
    std::thread thread;

    ~Impl()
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
    // Sends the reply behind its envelope; false when the client's queue is full.
    bool Send(std::vector<zmq::message_t>& parts, std::size_t envelope, std::unique_ptr<ipc::ReplyText> reply);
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
    const ipc::Places::Sender sender = ipc::Places::SenderOf(SenderDescriptor(parts.back()));
    std::vector<std::string_view> frames;
    for (std::size_t i = envelope; i < parts.size(); ++i) {
        frames.emplace_back(static_cast<const char*>(parts[i].data()), parts[i].size());
    }
    // The answer's small blocks come from the pool, which keeps them between answers.
    auto reply = std::make_unique<ipc::ReplyText>();
    {
        const nuvl::Memory::BlockPoolScope pooled;
        *reply = ipc::AnswerRequest(database, frames);
    }
    frames.clear();
    const std::size_t size = reply->Text().size();
    if (heldReplies.load() + size > ipc::MAX_HELD_REPLIES) {
        unsigned long skipped = 0;
        if (overBudget.Due(skipped)) {
            NUVL_LOG(3, "[%lu][%s] %s: Replaced a reply of %zu bytes: replies not taken by their clients hold %zu bytes (%lu more before)",
                     "Serve", size, heldReplies.load(), skipped);
        }
        *reply = ipc::ReplyText(ipc::ErrorReply(VerdanKELMStatus::STD_ERR_INTERNAL_ERROR, "",
                                                "replies not taken by their clients exceed " +
                                                    std::to_string(ipc::MAX_HELD_REPLIES) + " bytes"));
    }
    // Never waits: a client whose queue is full, or who left, gets no reply.
    if (!Send(parts, envelope, std::move(reply))) {
        ipc::Places::ReplyDropped(sender);
        unsigned long skipped = 0;
        if (undelivered.Due(skipped)) {
            NUVL_LOG(3, "[%lu][%s] %s: Dropped a reply for a client that does not read (%lu more before)", "Serve",
                     skipped);
        }
    }
}

bool VerdanConnector::Impl::Send(std::vector<zmq::message_t>& parts, std::size_t envelope,
                                 std::unique_ptr<ipc::ReplyText> reply)
{
    try {
        for (std::size_t i = 0; i < envelope; ++i) {
            if (!socket.send(parts[i], zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
                return false;
            }
        }
        heldReplies += reply->Text().size();
        // The message takes the text over instead of copying it; a large answer is held once.
        const std::string_view text = reply->Text();
        zmq::message_t message(const_cast<char*>(text.data()), text.size(), ReleaseReply, reply.get());
        reply.release();
        if (!socket.send(message, zmq::send_flags::dontwait)) {
            return false;
        }
    } catch (const zmq::error_t& failure) {
        // The client left before its reply: nobody is waiting for it.
        if (failure.num() != EHOSTUNREACH) {
            throw;
        }
    }
    return true;
}

void VerdanConnector::Impl::Serve(VerdanKelmDatabase& database)
{
    zmq_pollitem_t items[2] = {{socket.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd, ZMQ_POLLIN, 0}};
    ipc::IdleTrim trim;
    while (true) {
        const int ready = zmq_poll(items, 2, ipc::TRIM_WHEN_IDLE_MS);
        if (ready < 0) {
            if (zmq_errno() == EINTR) {
                continue;
            }
            throw zmq::error_t();
        }
        if (ready == 0) {
            trim.QuietRound();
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
