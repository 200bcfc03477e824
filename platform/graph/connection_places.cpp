#include "graph/connection_places.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/root_logger.h"
#include "core/throttle.h"
#include "graph/memory_policy.h"
#include "graph/server_bounds.h"
#include "graph/zmtp_stream.h"

namespace nuv::kelm::ipc::Places {

namespace {

const std::string CLASS_NAME = "VerdanConnector";

constexpr std::int64_t PATIENCE_NS = std::int64_t{PATIENCE_MS} * 1000000;
constexpr std::int64_t READER_PATIENCE_NS = std::int64_t{READER_PATIENCE_MS} * 1000000;

// Each word of the server's record holds a connection's serial and a count that wraps, so that the
// server's thread counts only for the connection that sent the request, never for a later one on
// its descriptor.
constexpr int COUNT_BITS = 32;
constexpr std::uint64_t COUNT_MASK = (std::uint64_t{1} << COUNT_BITS) - 1;
enum Record : std::uint8_t { TAKEN, HANDED, DROPPED, RECORDS };

std::uint32_t CountOf(std::uint64_t word)
{
    return static_cast<std::uint32_t>(word & COUNT_MASK);
}

bool SameSerial(std::uint64_t word, std::uint64_t serial)
{
    return word >> COUNT_BITS == (serial & COUNT_MASK);
}

// The last time the server found nothing to take from ZeroMQ.
std::atomic<std::int64_t> serverIdleNs{0};

struct Place {
    int fd = -1;
    bool closing = false;  // shut to make room; ZeroMQ has yet to close it
    bool refused = false;  // passed a bound
    ZmtpStream fromPeer{ZmtpStream::Way::FROM_PEER};
    ZmtpStream toPeer{ZmtpStream::Way::TO_PEER};
    // The server's record: requests it took, replies it handed to ZeroMQ, replies it dropped.
    std::atomic<std::uint64_t> record[RECORDS] = {};
    std::uint32_t dropsCounted = 0;
    // Replies owed: requests come whole whose whole reply has not gone out, nor been dropped. Never
    // below none: a reply that the socket hands to a peer taking over the routing id of a
    // connection gone was not owed to it.
    std::int64_t owed = 0;
    std::int64_t heardNs = 0;            // bytes last received or sent
    std::int64_t messageBegunNs = 0;     // the message coming from the peer began
    std::int64_t requestCountedNs = 0;   // a request from the peer last came whole
    std::int64_t unreadSinceNs = 0;      // bytes were first seen waiting unread; 0 while none
    std::int64_t closingSinceNs = 0;     // shut to make room
    // The peer was last seen taking what was sent to it; read by the server's thread too.
    std::atomic<std::int64_t> takenNs{0};
    int unsent = 0;  // bytes sent that the peer had not taken, as last seen

    void Open(int descriptor, std::uint64_t serial, std::int64_t now)
    {
        fd = descriptor;
        closing = false;
        refused = false;
        fromPeer = ZmtpStream(ZmtpStream::Way::FROM_PEER);
        toPeer = ZmtpStream(ZmtpStream::Way::TO_PEER);
        takenNs.store(now, std::memory_order_relaxed);
        for (auto& word : record) {
            word.store((serial & COUNT_MASK) << COUNT_BITS, std::memory_order_release);
        }
        dropsCounted = 0;
        owed = 0;
        heardNs = now;
        messageBegunNs = now;
        requestCountedNs = now;
        unreadSinceNs = 0;
        closingSinceNs = 0;
        unsent = 0;
    }

    void Answered(std::uint64_t replies) { owed -= std::min(static_cast<std::int64_t>(replies), owed); }

    // Whether the connection must not be closed to make room: a reply owed or going out to a peer
    // that takes what is sent to it; or a message coming, as long as it may take to come whole.
    bool InProgress(std::int64_t now)
    {
        int unread = 0;
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0 || ::ioctl(fd, TIOCOUTQ, &queued) != 0) {
            return true;  // not one to close on a guess
        }
        if (queued == 0 || queued < unsent) {
            takenNs.store(now, std::memory_order_relaxed);
        }
        unsent = queued;
        if (unread == 0) {
            unreadSinceNs = 0;
        } else if (unreadSinceNs == 0) {
            unreadSinceNs = now;
        }
        // Read before what was taken, so that no reply is counted for a request not yet counted.
        const std::uint32_t handed = CountOf(record[HANDED].load(std::memory_order_acquire));
        const std::uint32_t dropped = CountOf(record[DROPPED].load(std::memory_order_acquire));
        const std::uint32_t taken = CountOf(record[TAKEN].load(std::memory_order_acquire));
        Answered(static_cast<std::uint32_t>(dropped - dropsCounted));
        dropsCounted = dropped;
        // The bytes read may tell of a request that the server will never take. Once the server,
        // well after that request came, found nothing to take, its own record is the truth.
        const bool serverOwes = static_cast<std::int32_t>(taken - handed - dropped) > 0;
        const bool owes = owed > 0 && (serverOwes || serverIdleNs.load(std::memory_order_acquire) - requestCountedNs <
                                                         PATIENCE_NS);
        const bool takesNothing =
            unsent > 0 && now - takenNs.load(std::memory_order_relaxed) >= READER_PATIENCE_NS;
        if ((owes || toPeer.InMessage()) && !takesNothing) {
            return true;
        }
        return (fromPeer.InMessage() && now - messageBegunNs < PATIENCE_NS) ||
               (unreadSinceNs != 0 && now - unreadSinceNs < PATIENCE_NS);
    }
};

// Served connections, and as many more being closed.
std::array<Place, MAX_CONNECTIONS + MAX_CLOSING> places;
long served = 0;
long closing = 0;
std::uint64_t lastSerial = 0;

// The place of each descriptor number, its index plus one, or 0. Pages that stay untouched, and so
// take no memory, until their descriptors are used; made once and never freed, so that a thread
// that asks after a connection never finds it gone.
std::atomic<std::uint8_t*> placeOf{nullptr};
std::atomic<long> tableSize{0};

std::atomic_ref<std::uint8_t> IndexOf(int fd)
{
    return std::atomic_ref<std::uint8_t>(placeOf.load(std::memory_order_acquire)[fd]);
}

Place* PlaceOf(int fd)
{
    if (fd < 0 || fd >= tableSize.load(std::memory_order_acquire)) {
        return nullptr;
    }
    const std::uint8_t index = IndexOf(fd).load(std::memory_order_acquire);
    return index == 0 ? nullptr : &places[index - 1U];
}

nuvl::Log::Throttle roomMade;

}  // namespace

bool Reset(long size, std::string& why)
{
    if (placeOf.load() == nullptr) {
        void* made =
            ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (made == MAP_FAILED) {
            why = std::string("cannot map the connections' table: ") + std::strerror(errno);
            return false;
        }
        placeOf.store(static_cast<std::uint8_t*>(made), std::memory_order_release);
        tableSize.store(size, std::memory_order_release);
    }
    for (Place& place : places) {
        if (place.fd >= 0) {
            IndexOf(place.fd).store(0, std::memory_order_release);
            place.fd = -1;
        }
    }
    served = 0;
    closing = 0;
    return true;
}

bool MakeRoom(std::string& why)
{
    // Past this many, the connections being closed would take the places of those served.
    if (closing >= MAX_CLOSING) {
        why = std::to_string(MAX_CONNECTIONS) + " connections are served and " + std::to_string(MAX_CLOSING) +
              " more are being closed already";
        return false;
    }
    const std::int64_t now = NowNs();
    Place* chosen = nullptr;
    for (Place& place : places) {
        // ZeroMQ closes a connection shut within moments, but for one whose message waits unread
        // while the server is busy. Until then a burst of newcomers would shut one each.
        if (place.fd >= 0 && place.closing && now - place.closingSinceNs < PATIENCE_NS) {
            why = std::to_string(MAX_CONNECTIONS) + " connections are served and one shut to make room is being closed";
            return false;
        }
    }
    for (Place& place : places) {
        if (place.fd < 0 || place.closing || place.InProgress(now)) {
            continue;
        }
        if (chosen == nullptr || place.heardNs < chosen->heardNs) {
            chosen = &place;
        }
    }
    if (chosen == nullptr) {
        why = std::to_string(MAX_CONNECTIONS) + " connections are served already, each with a request in progress";
        return false;
    }
    chosen->closing = true;
    chosen->closingSinceNs = now;
    --served;
    ++closing;
    // ZeroMQ sees the hang-up and closes the connection; a REQ client connects again by itself.
    ::shutdown(chosen->fd, SHUT_RDWR);
    unsigned long skipped = 0;
    if (roomMade.Due(skipped)) {
        NUVL_LOG(6, "[%lu][%s] %s: Closed the connection quiet longest, for %lld ms, to make room (%lu more before)",
                 "Accept", static_cast<long long>((now - chosen->heardNs) / 1000000), skipped);
    }
    return true;
}

bool Take(int fd, std::string& why)
{
    if (fd < 0 || fd >= tableSize.load()) {
        why = "descriptor " + std::to_string(fd) + " is past the connections' table";
        return false;
    }
    if (served >= MAX_CONNECTIONS && !MakeRoom(why)) {
        return false;
    }
    for (std::size_t index = 0; index < places.size(); ++index) {
        if (places[index].fd < 0) {
            places[index].Open(fd, ++lastSerial, NowNs());
            IndexOf(fd).store(static_cast<std::uint8_t>(index + 1), std::memory_order_release);
            ++served;
            NoteActivity();
            return true;
        }
    }
    why = "no place is free";  // not reached: those being closed are bounded
    return false;
}

bool Received(int fd, const unsigned char* data, std::size_t count, const char*& why)
{
    why = nullptr;
    Place* place = PlaceOf(fd);
    if (place == nullptr) {
        return true;
    }
    if (place->refused) {
        return false;
    }
    static const char* const sharedId = "a routing id that another connection holds";
    const std::int64_t now = NowNs();
    place->heardNs = now;
    place->unreadSinceNs = 0;
    const bool handshaken = place->fromPeer.HandshakeDone();
    const std::uint64_t begun = place->fromPeer.MessagesBegun();
    const std::uint64_t requests = place->fromPeer.WholeRequests();
    why = place->fromPeer.Read(data, count);
    if (place->fromPeer.WholeRequests() != requests) {
        place->owed += static_cast<std::int64_t>(place->fromPeer.WholeRequests() - requests);
        place->requestCountedNs = now;
    }
    if (why == nullptr && place->fromPeer.MessagesBegun() != begun) {
        place->messageBegunNs = now;
    }
    // ZeroMQ never reads from a peer that names a live peer's routing id, and would hold its
    // connection, and all that came on it, until the process ends; told to hand the id over, it
    // would end the live peer's connection instead. The id of one being closed may be taken over.
    if (why == nullptr && !handshaken && place->fromPeer.HandshakeDone() && place->fromPeer.NamesRoutingId()) {
        for (const Place& other : places) {
            if (&other != place && other.fd >= 0 && !other.closing && !other.refused &&
                other.fromPeer.HandshakeDone() && other.fromPeer.NamesRoutingId() &&
                other.fromPeer.RoutingIdDigest() == place->fromPeer.RoutingIdDigest()) {
                why = sharedId;
                break;
            }
        }
    }
    place->refused = why != nullptr;
    return why == nullptr;
}

void Sent(int fd, const unsigned char* data, std::size_t count)
{
    Place* place = PlaceOf(fd);
    if (place == nullptr) {
        return;
    }
    const std::uint64_t replies = place->toPeer.WholeMessages();
    place->toPeer.Read(data, count);
    place->Answered(place->toPeer.WholeMessages() - replies);
    place->heardNs = NowNs();
    place->takenNs.store(place->heardNs, std::memory_order_relaxed);
    int queued = 0;
    place->unsent = ::ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

Left Leave(int fd)
{
    if (fd < 0 || fd >= tableSize.load() || placeOf.load() == nullptr) {
        return Left::NO_PLACE;
    }
    const std::uint8_t index = IndexOf(fd).exchange(0, std::memory_order_acq_rel);
    if (index == 0) {
        return Left::NO_PLACE;
    }
    Place& place = places[index - 1U];
    place.fd = -1;
    for (auto& word : place.record) {
        word.store(0, std::memory_order_release);
    }
    (place.closing ? closing : served) -= 1;
    NoteActivity();
    return place.refused ? Left::REFUSED : place.closing ? Left::SHUT : Left::SERVED;
}

std::int64_t NowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Sender SenderOf(int fd)
{
    Sender sender;
    if (fd < 0 || fd >= tableSize.load(std::memory_order_acquire) || placeOf.load() == nullptr) {
        return sender;
    }
    const std::uint8_t index = IndexOf(fd).load(std::memory_order_acquire);
    if (index != 0) {
        sender.fd = fd;
        sender.serial = places[index - 1U].record[TAKEN].load(std::memory_order_acquire) >> COUNT_BITS;
    }
    return sender;
}

namespace {

// The place of sender's connection while it is open, else null.
Place* PlaceOf(const Sender& sender)
{
    if (sender.serial == 0 || placeOf.load(std::memory_order_acquire) == nullptr) {
        return nullptr;
    }
    const std::uint8_t index = IndexOf(sender.fd).load(std::memory_order_acquire);
    return index == 0 ? nullptr : &places[index - 1U];
}

void Count(const Sender& sender, Record what)
{
    Place* place = PlaceOf(sender);
    if (place == nullptr) {
        return;  // closed since
    }
    auto& word = place->record[what];
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    while (SameSerial(seen, sender.serial) &&
           !word.compare_exchange_weak(seen, (seen & ~COUNT_MASK) | ((seen + 1) & COUNT_MASK),
                                       std::memory_order_acq_rel)) {
    }
}

}  // namespace

void RequestTaken(const Sender& sender)
{
    Count(sender, TAKEN);
}

void ReplyHanded(const Sender& sender)
{
    Count(sender, HANDED);
}

void ReplyDropped(const Sender& sender)
{
    Count(sender, DROPPED);
}

void ServerIdle()
{
    serverIdleNs.store(NowNs(), std::memory_order_release);
}

std::int64_t LastTakenNs(const Sender& sender)
{
    Place* place = PlaceOf(sender);
    if (place == nullptr || !SameSerial(place->record[TAKEN].load(std::memory_order_acquire), sender.serial)) {
        return -1;
    }
    const std::int64_t taken = place->takenNs.load(std::memory_order_relaxed);
    return SameSerial(place->record[TAKEN].load(std::memory_order_acquire), sender.serial) ? taken : -1;
}

}  // namespace nuv::kelm::ipc::Places
