/*
 * Sends replies to clients through an outlet and queues, per client, those the outlet has no room
 * for. Deliver first makes room under the shared bound, then sends a reply or appends it; Flush
 * and TakesAnother later push the queues out from the front. One byte counter covers both queued
 * replies and texts the outlet still holds, so each byte must be counted off exactly once, by
 * Settle or by ReleaseHandover. The counter is atomic, but the client map has no lock, so calls
 * must not overlap.
 */
#include "graph/waiting_replies.h"

#include <algorithm>
#include <utility>

#include "core/root_logger.h"
#include "core/status.h"
#include "core/throttle.h"
#include "graph/memory_policy.h"
#include "graph/request_codec.h"
#include "graph/server_bounds.h"

namespace nuv::kelm::ipc {

namespace {
const std::string CLASS_NAME = "VerdanConnector";

// How soon waiting replies are tried again: after this long, doubled on each quiet round while none
// gets out, up to the most; back to the least once one does, or once a reply waits where none did.
constexpr int RETRY_MS = 1;
constexpr int MOST_RETRY_MS = 32;
// What a waiting reply holds besides its text and its envelope's bytes.
constexpr std::size_t WAITING_OVERHEAD = 512;
// Widened before multiplying: 5000 ms is 5,000,000,000 ns, more than a 32-bit int holds.
constexpr std::int64_t PATIENCE_NS = std::int64_t{READER_PATIENCE_MS} * 1000000;

// One throttle per kind of line, so that a flood of one kind does not silence another.
nuvl::Log::Throttle refusedLine;
nuvl::Log::Throttle undeliveredLine;
nuvl::Log::Throttle gaveWayLine;
nuvl::Log::Throttle replacedLine;

// A text the outlet holds, counted until the outlet lets it go.
struct Handover {
    std::unique_ptr<ReplyText> text;
    std::shared_ptr<std::atomic<std::size_t>> held;
};

// ZeroMQ calls this when it lets the message go, which may happen on its own I/O thread and after
// WaitingReplies is destroyed; hence the shared, atomic counter. The size is read before the text
// is freed, and the handover is deleted last because it keeps the counter alive.
void ReleaseHandover(void* /*data*/, void* hint)
{
    auto* handover = static_cast<Handover*>(hint);
    const std::size_t size = handover->text->Text().size();
    std::atomic<std::size_t>& held = *handover->held;
    handover->text.reset();
    held -= size;
    delete handover;
    NoteActivity();
}
}  // namespace

WaitingReplies::WaitingReplies(Outlet& outlet)
    : outlet(outlet), retryMs(RETRY_MS), held(std::make_shared<std::atomic<std::size_t>>(0))
{
}

WaitingReplies::~WaitingReplies()
{
    // Takes off only what still waits here; texts already handed on count themselves off later.
    for (auto& [id, client] : clients) {
        for (Delivery& delivery : client.replies) {
            *held -= delivery.held;
        }
    }
}

std::size_t WaitingReplies::Held() const
{
    return held->load();
}

std::size_t WaitingReplies::WaitingFor(std::string_view client) const
{
    const auto found = clients.find(std::string(client));
    return found == clients.end() ? 0 : found->second.bytes;
}

bool WaitingReplies::TakesAnother(std::string_view id, const Places::Sender& sender)
{
    const auto found = clients.find(std::string(id));
    if (found == clients.end()) {
        return true;
    }
    Client& client = found->second;
    SendFrom(client, outlet.NowNs());
    const std::size_t count = client.replies.size();
    const std::size_t bytes = client.bytes;
    if (count == 0) {
        clients.erase(found);
        return true;
    }
    // Tested before the next reply's size is known: with 15 replies holding just under 16 MiB
    // another is accepted, however large it turns out.
    if (count < MAX_WAITING_REPLIES && bytes < MAX_WAITING_BYTES) {
        return true;
    }
    Places::ReplyDropped(sender);
    unsigned long skipped = 0;
    if (refusedLine.Due(skipped)) {
        if (count >= MAX_WAITING_REPLIES) {
            NUVL_LOG(3, "[%lu][%s] %s: Dropped a request unanswered: %zu replies wait for its client, its bound (%lu more before)",
                     "Serve", count, skipped);
        } else {
            NUVL_LOG(3, "[%lu][%s] %s: Dropped a request unanswered: replies waiting for its client hold %zu bytes, past its bound of %zu (%lu more before)",
                     "Serve", bytes, MAX_WAITING_BYTES, skipped);
        }
    }
    return false;
}

bool WaitingReplies::Admit(std::string_view id, std::size_t bytes)
{
    if (held->load() + bytes <= MAX_HELD_REPLIES) {
        return true;
    }
    // What ZeroMQ holds cannot give way: where the rest cannot make room, nothing is given up for it.
    const std::size_t own = WaitingFor(id);
    // The min keeps the unsigned subtraction from wrapping. With 120 MiB held, a 20 MiB reply and
    // 10 MiB that could give way, 130 MiB would still pass the bound of 128, so nothing is
    // dropped.
    if (held->load() + bytes - std::min(held->load(), CouldGiveWay(own)) > MAX_HELD_REPLIES) {
        return false;
    }
    // The counter is read anew on each pass, since the outlet may let texts go meanwhile. The
    // reply's own client is not chosen, as it holds exactly own bytes and GiveWay wants more.
    while (held->load() + bytes > MAX_HELD_REPLIES && GiveWay(own)) {
    }
    return held->load() + bytes <= MAX_HELD_REPLIES;
}

std::size_t WaitingReplies::CouldGiveWay(std::size_t than) const
{
    std::size_t total = 0;
    for (const auto& [id, client] : clients) {
        std::size_t left = client.bytes;
        // Mirrors what repeated GiveWay calls would drop: for a limit of 5 and replies of 4, 3 and
        // 2 bytes, the first goes, 5 are left, and the count stops at 4.
        for (auto reply = client.replies.begin(); reply != client.replies.end() && left > than; ++reply) {
            left -= reply->held;
            total += reply->held;
        }
    }
    return total;
}

void WaitingReplies::Deliver(Delivery delivery)
{
    std::string id = delivery.envelope.front().to_string();
    std::size_t envelopeBytes = WAITING_OVERHEAD;
    for (const zmq::message_t& part : delivery.envelope) {
        envelopeBytes += part.size();
    }
    const std::size_t size = delivery.reply->Text().size();
    if (!Admit(id, size + envelopeBytes)) {
        unsigned long skipped = 0;
        if (replacedLine.Due(skipped)) {
            NUVL_LOG(3, "[%lu][%s] %s: Replaced a reply of %zu bytes: replies not taken by their clients hold %zu bytes, and no client with more waiting could make room (%lu more before)",
                     "Serve", size, held->load(), skipped);
        }
        *delivery.reply = ReplyText(ErrorReply(VerdanKELMStatus::STD_ERR_INTERNAL_ERROR, "",
                                               "replies not taken by their clients exceed " +
                                                   std::to_string(MAX_HELD_REPLIES) + " bytes"));
    }
    // Computed afresh because an error text may have replaced the reply. A text of 1000 bytes with
    // envelope frames of 5 and 0 bytes counts 1517.
    delivery.held = delivery.reply->Text().size() + envelopeBytes;
    delivery.sinceNs = outlet.NowNs();
    *held += delivery.held;
    // A client that already has replies waiting is not tried here: sending now would overtake
    // them.
    auto found = clients.find(id);
    if (found == clients.end()) {
        const Outlet::Handed handed = Send(delivery);
        if (handed != Outlet::Handed::FULL) {
            Settle(delivery, false);
            return;
        }
        found = clients.emplace(std::move(id), Client{}).first;
        // The first to wait is tried again soon, whatever the rounds before found.
        retryMs = RETRY_MS;
    }
    found->second.bytes += delivery.held;
    found->second.replies.push_back(std::move(delivery));
}

void WaitingReplies::Flush(Round round)
{
    if (clients.empty()) {
        return;
    }
    const std::int64_t now = outlet.NowNs();
    bool sent = false;
    for (auto client = clients.begin(); client != clients.end();) {
        // SendFrom stands first, so that an earlier success does not short-circuit the call for
        // the remaining clients.
        sent = SendFrom(client->second, now) || sent;
        // Emptied clients are erased, because Empty and PollMs take any entry in the map as a
        // waiting reply.
        client = client->second.replies.empty() ? clients.erase(client) : std::next(client);
    }
    if (sent) {
        retryMs = RETRY_MS;
    } else if (round == Round::QUIET) {
        // Quiet rounds without success wait 1, 2, 4, 8, 16, then 32 ms; a fruitless round after a
        // request leaves the delay as it is.
        retryMs = std::min(2 * retryMs, MOST_RETRY_MS);
    }
}

Outlet::Handed WaitingReplies::Send(Delivery& delivery)
{
    const Outlet::Handed handed = outlet.SendEnvelope(delivery.envelope);
    if (handed != Outlet::Handed::SENT) {
        return handed;
    }
    // From here the outlet holds the text, which counts itself off when let go; the message takes
    // it over instead of copying it, so a large answer is held once.
    const std::string_view text = delivery.reply->Text();
    *held -= delivery.held - text.size();
    // Only the text's bytes stay counted, now on the handover's account; zero here keeps Settle
    // from taking them off again.
    delivery.held = 0;
    // The view stays valid, as only the pointer to the reply moves. The handover is released only
    // once the message exists, so it is still freed if constructing the message throws.
    auto handover = std::make_unique<Handover>(Handover{std::move(delivery.reply), held});
    zmq::message_t message(const_cast<char*>(text.data()), text.size(), ReleaseHandover, handover.get());
    handover.release();
    return outlet.SendText(message) ? Outlet::Handed::SENT : Outlet::Handed::GONE;
}

bool WaitingReplies::SendFrom(Client& client, std::int64_t nowNs)
{
    bool sent = false;
    while (!client.replies.empty()) {
        Delivery& first = client.replies.front();
        // Kept now, because Send zeroes the field when it hands the text on, while the client's
        // total must still drop by the full amount.
        const std::size_t bytes = first.held;
        const Outlet::Handed handed = Send(first);
        const bool full = handed == Outlet::Handed::FULL;
        if (full) {
            const std::int64_t taken = outlet.LastTakenNs(first.sender);
            const bool gone = first.sender.serial != 0 && taken < 0;
            // Patience runs from the later of the answer and the last bytes taken: answered at 10
            // s, last taken at 12 s, the reply is dropped from 17 s on. A closed connection is not
            // waited for.
            if (!gone && nowNs - std::max(first.sinceNs, taken) < PATIENCE_NS) {
                // Later replies stay put too, which keeps the client's order.
                break;
            }
            unsigned long skipped = 0;
            if (undeliveredLine.Due(skipped)) {
                NUVL_LOG(3, "[%lu][%s] %s: Dropped a reply for a client that left or took nothing for %d ms (%lu more before)",
                         "Serve", READER_PATIENCE_MS, skipped);
            }
        }
        // A dropped reply does not count as sent, so it does not reset the retry delay.
        sent = sent || handed == Outlet::Handed::SENT;
        client.bytes -= bytes;
        Settle(first, full);
        client.replies.pop_front();
    }
    return sent;
}

void WaitingReplies::Settle(Delivery& delivery, bool dropped)
{
    *held -= delivery.held;
    delivery.held = 0;
    delivery.reply.reset();
    if (!dropped) {
        // Sent, or for a client that left before its reply: nobody is waiting for it.
        Places::ReplyHanded(delivery.sender);
        return;
    }
    Places::ReplyDropped(delivery.sender);
    NoteActivity();
}

bool WaitingReplies::GiveWay(std::size_t than)
{
    auto most = clients.end();
    for (auto client = clients.begin(); client != clients.end(); ++client) {
        // The strict comparison means a chosen client holds more than zero bytes, so its queue has
        // a front to drop.
        if (client->second.bytes > than && (most == clients.end() || client->second.bytes > most->second.bytes)) {
            most = client;
        }
    }
    if (most == clients.end()) {
        return false;
    }
    Client& client = most->second;
    Delivery& oldest = client.replies.front();
    // Read before Settle, which zeroes it.
    const std::size_t bytes = oldest.held;
    unsigned long skipped = 0;
    if (gaveWayLine.Due(skipped)) {
        NUVL_LOG(3, "[%lu][%s] %s: Dropped a waiting reply of %zu bytes, the oldest of the client that holds the most (%zu bytes): replies not taken by their clients hold %zu bytes (%lu more before)",
                 "Serve", bytes, client.bytes, held->load(), skipped);
    }
    client.bytes -= bytes;
    Settle(oldest, true);
    client.replies.pop_front();
    if (client.replies.empty()) {
        clients.erase(most);
    }
    return true;
}

}  // namespace nuv::kelm::ipc
