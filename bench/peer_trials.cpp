// Trials of how a running service holds up against peers that misbehave, to run before and after a
// change. It starts nothing: start the service first (see bench/README.md).
//
//   bench_peer_trials dup-id  --pid PID [--peers N] [--messages M] [--size S] [--settle SECONDS]
//                             [--stall-ms MS]
//   bench_peer_trials half    [--pid PID] [--peers 64] [--at 0,30,120]
//   bench_peer_trials waiting [--pid PID] [--heartbeat MS] [--tries 5] [--days 104] [--ids A,B,...]
//   bench_peer_trials command [--pid PID] [--peers 64] [--command SUBSCRIBE|CANCEL] [--one-write 0|1]
//                             [--at 8,25,45]
//   bench_peer_trials dealer  [--pid PID] [--in-flight 3] [--seconds 30] [--pingers 0]
//                             [--newcomers-per-second 0] [--drain 10]
//   bench_peer_trials unread  --pid PID [--requests 300] [--days 104] [--seconds 20]
//   bench_peer_trials burst   [--pid PID] [--peers 100] [--at-once 0|1]
//   bench_peer_trials crowd   --pid PID [--never 1] [--in-flight 0] [--seconds 15] [--days 100]
//                             [--rate 20]
//
// Each takes --socket PATH; without it the socket is found through NUVL_ROOT, as histctl finds it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "graph/ipc_client.h"
#include "support/never_reading.h"
#include "support/zmtp_peer.h"

namespace {

using nuvl::Testing::ZmtpPeer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The defaults shown here are written again as fallbacks in the trials' own Number and Text calls,
// and nothing ties the two together: change both.
const char* const USAGE = R"(usage: bench_peer_trials TRIAL [--socket PATH] [--pid PID] [options]
  dup-id  --pid PID [--peers 1000] [--messages 3] [--size 10] [--settle 30] [--stall-ms 500]
  half    [--peers 64] [--at 0,30,120]
  waiting [--heartbeat 100|0] [--tries 5] [--days 104] [--ids ID,ID,...] [--newcomer-ms 250]
          [--bound 60]
  command [--peers 64] [--command SUBSCRIBE|CANCEL] [--one-write 0|1] [--at 8,25,45] [--reply-ms 3000]
  dealer  [--in-flight 3] [--seconds 30] [--pingers 0] [--newcomers-per-second 0] [--drain 10]
  unread  --pid PID [--requests 300] [--days 104] [--seconds 20]
  burst   [--peers 100] [--at-once 0|1]
  crowd   --pid PID [--never 1] [--in-flight 0] [--seconds 15] [--days 100] [--rate 20]
)";

const std::string READ_REQUEST = R"({"operation":"read","object":{"name":"n","className":"c"}})";
const std::string DEVICES = "$iot.historization.ListHistorizedDevicesService";
const std::string CONTINUOUS = "$iot.historization.ContinuousDataQueryService";

// The options as given, keyed by name without the leading dashes. A name no trial asks for is
// stored and has no effect.
struct Arguments {
    std::string trial;
    std::map<std::string, std::string> values;

    std::string Text(const std::string& name, const std::string& fallback) const
    {
        const auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
    // The fallback goes through the same parsing as a given value. The whole text must be a
    // decimal number, so "10x", "-3" and an empty value end the program with status 2. Zero
    // passes, and the callers give it a meaning of their own, such as no pid or no heartbeats.
    long Number(const std::string& name, long fallback) const
    {
        const std::string text = Text(name, std::to_string(fallback));
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != '\0' || value < 0) {
            std::fprintf(stderr, "--%s wants a number, not %s\n", name.c_str(), text.c_str());
            std::exit(2);
        }
        return value;
    }
};

// Empty items are dropped: "0,,30," gives "0" and "30". An empty text gives an empty list, which
// SlowQuery takes as a request for its default ids.
std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the service holds: its open descriptors and resident memory.
std::string Figures(long pid)
{
    // Zero is the fallback for --pid, so a trial that can do without the figures still runs and
    // prints this in their place.
    if (pid <= 0) {
        return "(no --pid)";
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    long descriptors = 0;
    // The calls that take an error code are used so that a service that has exited, or one owned
    // by another user, yields a message and not an exception in the middle of a trial.
    for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end; it.increment(error)) {
        ++descriptors;
    }
    if (error) {
        return "(cannot read " + proc + ": " + error.message() + ")";
    }
    std::ifstream status(proc + "/status");
    std::string rss = "?";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Six is the length of "VmRSS:". The search starts there and skips the padding, so
            // "VmRSS:   5120 kB" gives "5120 kB".
            rss = line.substr(line.find_first_not_of(" \t", 6));
        }
    }
    return "descriptors " + std::to_string(descriptors) + ", RSS " + rss;
}

// ZmtpPeer keeps its descriptor to itself, and socket() takes the lowest free number: the number
// free just before a peer is made is its own, while no other thread makes descriptors meanwhile.
std::mutex making;

// Opening and closing /dev/null shows the lowest free number, say 7, which the peer's socket
// should then get. getpeername confirms that 7 is now a connected Unix socket; otherwise
// *descriptor is -1, as it also is for a peer that did not connect. The number is only borrowed:
// it belongs to the peer and means nothing once the peer is gone.
std::unique_ptr<ZmtpPeer> MakePeer(const std::string& path, const std::string& id, int* descriptor)
{
    // In dup-id the main thread and the Asker thread both make peers, and without the lock one
    // could take the number the other has just probed.
    const std::lock_guard lock(making);
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(next);
    auto peer = std::make_unique<ZmtpPeer>(path, true, 3, id);
    sockaddr_un address{};
    socklen_t length = sizeof address;
    *descriptor = peer->Connected() && ::getpeername(next, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                          address.sun_family == AF_UNIX
                      ? next
                      : -1;
    return peer;
}

// The header announces 100 bytes and none follow, so the message stays unfinished for as long as
// the caller keeps the peer. Null means that the greeting or one of the two writes failed.
std::unique_ptr<ZmtpPeer> HalfRequest(const std::string& path)
{
    auto peer = std::make_unique<ZmtpPeer>(path);
    // The envelope, then the header of a last frame whose body never comes: a request in progress.
    if (!peer->Connected() || !peer->SendFrame("", true) || !peer->SendFrameHeader(100, false)) {
        return nullptr;
    }
    return peer;
}

// A peer that fails is left out and not tried again, so the result may be shorter than count;
// callers print the size they really got.
std::vector<std::unique_ptr<ZmtpPeer>> HoldHalfRequests(const std::string& path, long count)
{
    std::vector<std::unique_ptr<ZmtpPeer>> held;
    for (long i = 0; i < count; ++i) {
        if (auto peer = HalfRequest(path)) {
            held.push_back(std::move(peer));
        }
    }
    return held;
}

// The peers are asked in turn with a limit of 50 ms each, so 64 peers that are all open can take
// about 3.2 s.
long StillOpen(std::vector<std::unique_ptr<ZmtpPeer>>& peers)
{
    long open = 0;
    for (auto& peer : peers) {
        open += peer->ClosedByServer(milliseconds(50)) ? 0 : 1;
    }
    return open;
}

// Peer A of dup-id: a read every 200 ms under the routing id that every B claims too.
struct Asker {
    std::string path;
    // The main thread reads the counters while Run is still going, hence the atomics. Run alone
    // writes the counters, and the main thread alone writes stop.
    std::atomic<bool> stop{false};
    std::atomic<long> asked{0};
    std::atomic<long> answered{0};
    std::atomic<long> reconnects{0};
    std::atomic<long> slowestMs{0};
    // Milliseconds since began, or -1 as long as nothing has been answered.
    std::atomic<long> lastAnsweredMs{-1};
    Clock::time_point began = Clock::now();
    // Run uses the members above, so the thread has to be joined before the Asker is destroyed.
    std::thread thread;

    // Each round sends the empty delimiter and the request, then waits up to 5 s. A failed write,
    // a closed connection and a missing reply are all counted alike as a reconnect, and the next
    // round uses the new connection.
    void Run()
    {
        int descriptor = -1;
        auto peer = MakePeer(path, "X", &descriptor);
        auto next = Clock::now();
        while (!stop.load()) {
            const auto start = Clock::now();
            ++asked;
            if (peer->SendFrame("", true) && peer->SendFrame(READ_REQUEST, false) && peer->Receive(seconds(5))) {
                ++answered;
                const long took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
                // Loading and then storing is enough here because no other thread writes this
                // value.
                slowestMs = std::max(slowestMs.load(), took);
                lastAnsweredMs = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
            } else {
                ++reconnects;
                // A fresh connection also keeps a late reply to this read from being taken for the
                // answer to the next one.
                peer = MakePeer(path, "X", &descriptor);
            }
            // The schedule advances from the planned time and not from the reply. After a read
            // that took the full 5 s, about 25 rounds follow without a pause until the schedule
            // has caught up.
            next += milliseconds(200);
            std::this_thread::sleep_until(std::max(next, Clock::now()));
        }
    }
};

// A keeps reading from its own thread while the B's come one after another on this one. The
// figures are taken before A starts, after the last B has gone, and again after the settling time,
// so that what the service releases late can be told from what it keeps.
int DupId(const std::string& path, const Arguments& arguments)
{
    const long pid = arguments.Number("pid", 0);
    const long peers = arguments.Number("peers", 1000);
    const long messages = arguments.Number("messages", 3);
    const long size = arguments.Number("size", 10);
    const long settle = arguments.Number("settle", 30);
    const long stallMs = arguments.Number("stall-ms", 500);
    std::printf("dup-id: %ld peers B, each %ld messages of an empty frame and %ld bytes, identity \"X\"\n", peers,
                messages, size);
    std::printf("  before:            %s\n", Figures(pid).c_str());
    Asker asker;
    asker.path = path;
    // The path must be set before this line, as Run uses it at once.
    asker.thread = std::thread([&asker] { asker.Run(); });
    const std::string body(static_cast<std::size_t>(size), 'x');
    const auto start = Clock::now();
    long greeted = 0;
    long cutShort = 0;
    for (long i = 0; i < peers; ++i) {
        int descriptor = -1;
        // Each B lives for one turn of the loop and is destroyed at its end, so this side never
        // holds more than one B at a time.
        auto peer = MakePeer(path, "X", &descriptor);
        if (descriptor < 0) {
            continue;
        }
        ++greeted;
        // The service may stop reading a peer: a send that moves nothing for this long gives up.
        const timeval bound{stallMs / 1000, static_cast<suseconds_t>(stallMs % 1000 * 1000)};
        ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        for (long m = 0; m < messages; ++m) {
            if (!peer->SendFrame("", true) || !peer->SendFrame(body, false)) {
                // This counts peers and not messages. A send that gave up may have written part of
                // a frame, after which nothing more can be sent on that stream in step, so the
                // peer is abandoned.
                ++cutShort;
                break;
            }
        }
    }
    // Taken before the settling time, so that the reads made while the B's came can be reported
    // apart from the total.
    const long askedDuring = asker.asked.load();
    const long answeredDuring = asker.answered.load();
    std::printf("  B's done in %.1f s: %ld of %ld greeted, %ld of them stopped sending after %ld ms without "
                "progress\n",
                Since(start), greeted, peers, cutShort, stallMs);
    std::printf("  after every B left: %s\n", Figures(pid).c_str());
    std::this_thread::sleep_for(seconds(settle));
    std::printf("  after %ld s:        %s\n", settle, Figures(pid).c_str());
    // Run looks at stop only between rounds, so the join can last as long as a read that is still
    // waiting for its reply.
    asker.stop = true;
    asker.thread.join();
    std::printf("  A: answered %ld of %ld while B's came, %ld of %ld in all, the last at %.1f s of %.1f; %ld times "
                "unanswered in 5 s or dropped (reconnected); slowest reply %ld ms\n",
                answeredDuring, askedDuring, asker.answered.load(), asker.asked.load(),
                static_cast<double>(asker.lastAnsweredMs.load()) / 1000, Since(asker.began),
                asker.reconnects.load(), asker.slowestMs.load());
    return 0;
}

// As histctl devices --timeout 5000, count of them at once.
long AskDevices(const std::string& path, int count)
{
    // Each asker has its own client and thread, so the requests are under way together and the
    // call lasts about 5 s at worst, however many there are. A reply of any status counts as
    // answered. The threads use the locals here by reference, so all are joined before the return.
    const std::string request =
        nuv::kelm::ipc::Client::MakeRequest("invoke", DEVICES, DEVICES, nullptr, nlohmann::json::object()).dump();
    std::atomic<long> answered{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < count; ++i) {
        askers.emplace_back([&] {
            nuv::kelm::ipc::Client client(path);
            if (client.Exchange({request}, milliseconds(5000))) {
                ++answered;
            }
        });
    }
    for (auto& asker : askers) {
        asker.join();
    }
    return answered.load();
}

// Shows whether ordinary clients still get answers while half-sent requests occupy the service.
// The peers in held must stay alive up to the last line, since they are the load being tested.
int Half(const std::string& path, const Arguments& arguments)
{
    const long pid = arguments.Number("pid", 0);
    const long count = arguments.Number("peers", 64);
    std::vector<long> at;
    for (const std::string& item : Split(arguments.Text("at", "0,30,120"))) {
        at.push_back(std::strtol(item.c_str(), nullptr, 10));
    }
    std::printf("half: %ld peers each send an envelope and the header of a 100-byte frame, then nothing\n", count);
    std::printf("  before: %s\n", Figures(pid).c_str());
    auto held = HoldHalfRequests(path, count);
    const auto placed = Clock::now();
    std::printf("  %zu of %ld in place; %s\n", held.size(), count, Figures(pid).c_str());
    for (const long second : at) {
        // The times count from the moment the peers were in place and not from the last question,
        // so a slow answer at 0 s does not move the one planned for 30 s. A time already past is
        // asked at once, so the list should ascend.
        std::this_thread::sleep_until(std::max(Clock::now(), placed + seconds(second)));
        const double when = Since(placed);
        const long answered = AskDevices(path, 8);
        std::printf("  at %5.1f s: %ld of 8 devices requests answered within 5 s\n", when, answered);
    }
    std::printf("  at the end: %ld of %zu half peers still open; %s\n", StillOpen(held), held.size(),
                Figures(pid).c_str());
    return 0;
}

// A message that holds a command, which no ZeroMQ socket sends: an empty frame with more to come,
// then the command, its name after its length, as the last frame.
std::string EmptyThenCommand(const std::string& name)
{
    // In ZMTP framing the flag 0x01 means that more frames follow and 0x04 marks a command. The
    // command's body is one length byte and the name: SUBSCRIBE becomes the byte 9 and nine
    // letters. The single byte is why Command refuses names longer than 255.
    return ZmtpPeer::Frame("", 0x01) + ZmtpPeer::Frame(std::string(1, static_cast<char>(name.size())) + name, 0x04);
}

std::string StatusOf(const std::string& reply)
{
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // object and so falls into the case below.
    const auto document = nlohmann::json::parse(reply, nullptr, false);
    if (!document.is_object() || !document.contains("status")) {
        return "(no status)";
    }
    const auto& status = document["status"];
    // A string is shown without its quotes; a value of another type is shown as its JSON text, so
    // the number 200 gives "200".
    return status.is_string() ? status.get<std::string>() : status.dump();
}

// The map keeps the names sorted, so two runs can be compared line by line: five of "200" and one
// of "no reply" give "200 5, no reply 1".
std::string Counts(const std::map<std::string, long>& counts)
{
    std::string text;
    for (const auto& [name, count] : counts) {
        text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
    }
    return text.empty() ? "none" : text;
}

// One slot per peer thread, written by that thread alone and read after the join, so it needs no
// lock. An absent reply means that none came in time, which is not the same as a reply without
// frames.
struct CommandPeer {
    std::unique_ptr<ZmtpPeer> peer;
    bool greeted = false;
    bool sent = false;
    std::optional<std::vector<std::string>> reply;
};

// Puts a command frame where a message's second frame belongs, on many connections, and then
// checks at the given times whether an ordinary client is still served. The peers stay open
// throughout, so that whatever the service holds for them is still held when the questions are
// asked.
int Command(const std::string& path, const Arguments& arguments)
{
    const long pid = arguments.Number("pid", 0);
    const long count = arguments.Number("peers", 64);
    const std::string name = arguments.Text("command", "SUBSCRIBE");
    const bool oneWrite = arguments.Number("one-write", 0) != 0;
    const long replyMs = arguments.Number("reply-ms", 3000);
    if (name.empty() || name.size() > 255) {
        std::fprintf(stderr, "--command wants a name of 1 to 255 bytes\n");
        return 2;
    }
    std::vector<long> at;
    for (const std::string& item : Split(arguments.Text("at", "8,25,45"))) {
        at.push_back(std::strtol(item.c_str(), nullptr, 10));
    }
    std::printf("command: %ld peers each send an empty frame with more to come, then %s as a command, then \"x\" "
                "as a last frame (%s), then nothing\n",
                count, name.c_str(), oneWrite ? "all in one write" : "reading the reply before the last");
    std::printf("  before: %s\n", Figures(pid).c_str());
    const std::string message = EmptyThenCommand(name);
    const std::string last = ZmtpPeer::Frame("x", 0);
    // All at once: in turn, a service that never replies would hold each for the whole wait.
    std::vector<CommandPeer> peers(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    for (auto& one : peers) {
        threads.emplace_back([&] {
            one.peer = std::make_unique<ZmtpPeer>(path);
            one.greeted = one.peer->Connected();
            if (!one.greeted) {
                return;
            }
            // In one write, the command and the last frame can reach the service in a single read.
            // The other branch waits for a reply first, so the last frame arrives when the service
            // has already dealt with the command.
            if (oneWrite) {
                one.sent = one.peer->SendRaw(message + last);
                one.reply = one.peer->Receive(milliseconds(replyMs));
            } else {
                one.sent = one.peer->SendRaw(message);
                one.reply = one.sent ? one.peer->Receive(milliseconds(replyMs)) : std::nullopt;
                // Here sent becomes true only if both writes went through; a peer that was cut off
                // after the command is not counted as having sent it all.
                one.sent = one.sent && one.peer->SendRaw(last);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto placed = Clock::now();
    long greeted = 0;
    long sent = 0;
    long replied = 0;
    std::map<std::string, long> replies;
    for (const auto& one : peers) {
        greeted += one.greeted ? 1 : 0;
        sent += one.sent ? 1 : 0;
        if (one.reply) {
            ++replied;
            // Replies are grouped by shape as well as status, with the last frame taken as the
            // body: an empty frame and a body with status 200 are counted under "2 frames 200".
            ++replies[std::to_string(one.reply->size()) + " frames " +
                      (one.reply->empty() ? "(none)" : StatusOf(one.reply->back()))];
        }
    }
    std::printf("  %ld of %ld greeted, %ld sent it all, %ld got a reply within %ld ms: %s\n", greeted, count, sent,
                replied, replyMs, Counts(replies).c_str());
    std::printf("  in place: %s\n", Figures(pid).c_str());
    for (const long second : at) {
        std::this_thread::sleep_until(std::max(Clock::now(), placed + seconds(second)));
        const double when = Since(placed);
        const auto asked = Clock::now();
        const bool answered = AskDevices(path, 1) > 0;
        std::printf("  at %5.1f s: devices request %s (%.2f s)\n", when,
                    answered ? "answered" : "NOT answered within 5 s", Since(asked));
    }
    long open = 0;
    for (auto& one : peers) {
        // Peers that were never greeted are skipped, so the number compares directly with greeted
        // in the line printed below.
        open += one.greeted && !one.peer->ClosedByServer(milliseconds(50)) ? 1 : 0;
    }
    std::printf("  at the end: %ld of %ld greeted peers still open; %s\n", open, greeted, Figures(pid).c_str());
    return 0;
}

// Counts the REQ client's connections going, to tell why a reply was lost.
class Departures : public zmq::monitor_t {
public:
    // The caller sets this again when it sends its request, so that first is measured from the
    // same moment as the reply.
    Clock::time_point start = Clock::now();
    long disconnected = 0;
    double first = -1;
    // Called from within check_event, on the thread that calls that, so the fields need no lock.
    void on_event_disconnected(const zmq_event_t& /*event*/, const char* /*address*/) override
    {
        // The count is compared before it is raised, so only the first disconnection records its
        // time.
        if (disconnected++ == 0) {
            first = Since(start);
        }
    }
};

// Gives UTC without an offset suffix, which fits the "UTC" time zone that SlowQuery sends beside
// it: 86400 gives "1970-01-02T00:00:00".
std::string Day(std::time_t t)
{
    char text[32];
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

// Builds the query that keeps the service busy: by default 5 devices with 6 measurements each, 30
// ids, over 104 days. The range depends only on the current day, so runs made before and after a
// change on the same UTC day ask for the same data.
std::string SlowQuery(const Arguments& arguments)
{
    std::vector<std::string> ids = Split(arguments.Text("ids", ""));
    if (ids.empty()) {
        // The demo store's continuous measurements.
        for (const char* device :
             {"site1.gw01.meter07.", "site1.gw01.meter08.", "site1.gw02.meter01.", "site2.gw01.meter01.",
              "site2.gw01.meter02."}) {
            for (const char* measurement : {"IA", "VAN", "W", "Hz", "TMP", "562"}) {
                ids.push_back(std::string(device) + measurement);
            }
        }
    }
    // Whole days up to today's midnight, which the demo store's history (120 days up to now) covers.
    const std::time_t now = std::time(nullptr);
    // Unix time counts 86400 s to every day, so the remainder is the time since UTC midnight:
    // 1700000000 leaves 80000 and gives 1699920000.
    const std::time_t end = now - now % 86400;
    const std::time_t start = end - arguments.Number("days", 104) * 86400;
    const nlohmann::json parameters = {{"measurement_id", ids},
                                       {"start_date", Day(start)},
                                       {"end_date", Day(end)},
                                       {"time_zone", "UTC"}};
    return nuv::kelm::ipc::Client::MakeRequest("invoke", "q", CONTINUOUS, nullptr, parameters).dump();
}

// replied says that a message arrived and whole that it parsed as a JSON object, so a reply cut
// short is replied but not whole. firstDisconnect is in seconds after the request, or -1 if the
// connection held.
struct Outcome {
    bool whole = false;
    bool replied = false;
    double seconds = 0;
    std::size_t bytes = 0;
    std::string status;
    long disconnects = 0;
    double firstDisconnect = -1;
};

// Every call has its own context and socket, so no connection or pending reply carries over from
// one try to the next.
Outcome AskSlowly(const std::string& path, const std::string& query, long heartbeatMs, long boundSeconds)
{
    Outcome outcome;
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::req);
    // Without this, a request that could not be sent would make the context's destructor wait for
    // it without end.
    socket.set(zmq::sockopt::linger, 0);
    if (heartbeatMs > 0) {
        socket.set(zmq::sockopt::heartbeat_ivl, static_cast<int>(heartbeatMs));
        // The timeout is ten intervals: with heartbeats of 100 ms, the client drops a connection
        // on which it has heard nothing for 1000 ms after a ping. A service that computes for
        // longer without answering pings therefore loses the client.
        socket.set(zmq::sockopt::heartbeat_timeout, static_cast<int>(10 * heartbeatMs));
    }
    Departures departures;
    // The monitor is attached before connect so that no event is missed. An inproc name belongs to
    // its context, so every call can use the same one.
    departures.init(socket, "inproc://departures", ZMQ_EVENT_DISCONNECTED);
    socket.connect("ipc://" + path);
    const auto start = Clock::now();
    departures.start = start;
    // A REQ socket reconnects by itself but does not send the request again, so a connection lost
    // after this point normally means a lost reply.
    socket.send(zmq::buffer(query), zmq::send_flags::none);
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    // The short poll lets one thread watch both the monitor and the reply, and lets the bound take
    // effect even if neither brings anything.
    while (Since(start) < static_cast<double>(boundSeconds)) {
        departures.check_event(0);
        if (zmq::poll(&item, 1, milliseconds(20)) > 0) {
            zmq::message_t reply;
            if (socket.recv(reply, zmq::recv_flags::dontwait)) {
                outcome.replied = true;
                outcome.seconds = Since(start);
                outcome.bytes = reply.size();
                const auto document = nlohmann::json::parse(reply.to_string(), nullptr, false);
                outcome.whole = document.is_object();
                if (outcome.whole && document.contains("status")) {
                    outcome.status = document["status"].dump();
                }
                break;
            }
        }
    }
    // The loop above takes one event per turn and stops at the reply; this collects the events
    // still queued, so the count is complete.
    while (departures.check_event(0)) {
    }
    outcome.disconnects = departures.disconnected;
    outcome.firstDisconnect = departures.first;
    return outcome;
}

// Tests whether a client waiting for a slow answer keeps its connection while others press in. The
// 63 half requests and the client make 64 connections, and the newcomers come on top. The query is
// first asked alone, to show how long it takes and that it succeeds without the pressure.
int Waiting(const std::string& path, const Arguments& arguments)
{
    const long pid = arguments.Number("pid", 0);
    const long heartbeat = arguments.Number("heartbeat", 100);
    const long tries = arguments.Number("tries", 5);
    const long every = arguments.Number("newcomer-ms", 250);
    const long bound = arguments.Number("bound", 60);
    const std::string query = SlowQuery(arguments);
    // The temporary string lives until the end of the whole printf statement, so the pointer from
    // c_str() is still good when it is printed.
    std::printf("waiting: REQ client %s, a silent newcomer every %ld ms, 63 places held by half requests\n",
                heartbeat > 0 ? ("with heartbeats of " + std::to_string(heartbeat) + " ms").c_str()
                              : "without heartbeats",
                every);
    const Outcome alone = AskSlowly(path, query, heartbeat, bound);
    std::printf("  the query alone: %s in %.2f s, %zu bytes, status %s\n", alone.replied ? "answered" : "NOT answered",
                alone.seconds, alone.bytes, alone.status.c_str());
    long lost = 0;
    for (long attempt = 1; attempt <= tries; ++attempt) {
        // The last try's connections are closed by the service in its own time.
        std::this_thread::sleep_for(seconds(1));
        auto held = HoldHalfRequests(path, 63);
        std::atomic<bool> stop{false};
        std::atomic<long> admitted{0};
        std::atomic<long> refused{0};
        // Only the arrivals thread touches this vector before the join. It is destroyed at the end
        // of the try, which releases the newcomers together with the half requests.
        std::vector<std::unique_ptr<ZmtpPeer>> newcomers;
        // The first comes once the query is on its way: one at once would race the client's own
        // connection for the last place, and could take it before the query is sent.
        std::thread arrivals([&] {
            for (auto next = Clock::now() + milliseconds(every);; next += milliseconds(every)) {
                // stop is looked at after the sleep, so the join below can wait for up to one more
                // interval, and no newcomer is made once the answer is in.
                std::this_thread::sleep_until(next);
                if (stop.load()) {
                    break;
                }
                auto peer = std::make_unique<ZmtpPeer>(path);
                // The conditional picks one of the two counters itself, not a copy, and the
                // increment applies to that one.
                ++(peer->Connected() ? admitted : refused);
                newcomers.push_back(std::move(peer));
            }
        });
        const Outcome outcome = AskSlowly(path, query, heartbeat, bound);
        stop = true;
        arrivals.join();
        // A reply that arrives cut short counts as lost too, since the client cannot use it.
        const bool gone = !outcome.replied || !outcome.whole;
        lost += gone ? 1 : 0;
        std::printf("  try %ld: %s", attempt,
                    !outcome.replied ? "LOST (no reply)" : !outcome.whole ? "LOST (not whole JSON)" : "answered");
        if (outcome.replied) {
            std::printf(" in %.2f s, %zu bytes, status %s", outcome.seconds, outcome.bytes, outcome.status.c_str());
        }
        std::printf("; %zu of 63 half requests held, newcomers %ld greeted / %ld refused, REQ disconnected %ld "
                    "times",
                    held.size(), admitted.load(), refused.load(), outcome.disconnects);
        if (outcome.disconnects > 0) {
            std::printf(", first at %.2f s", outcome.firstDisconnect);
        }
        std::printf("\n");
    }
    std::printf("  lost %ld of %ld; %s\n", lost, tries, Figures(pid).c_str());
    return 0;
}

// Measures how many replies get lost when one client has several requests open at once, alone or
// beside peers that ping and newcomers that come and go. The side load is started first and
// stopped last, so it covers the whole measurement including the drain.
int Dealer(const std::string& path, const Arguments& arguments)
{
    const long pid = arguments.Number("pid", 0);
    const long inFlight = arguments.Number("in-flight", 3);
    const long duration = arguments.Number("seconds", 30);
    const long pingers = arguments.Number("pingers", 0);
    const long perSecond = arguments.Number("newcomers-per-second", 0);
    const long drain = arguments.Number("drain", 10);
    std::printf("dealer: a DEALER keeps %ld devices requests in flight for %ld s (then reads for up to %ld s more), "
                "beside %ld peers pinging every 100 ms and %ld newcomers a second held for 1 s\n",
                inFlight, duration, drain, pingers, perSecond);
    std::printf("  before: %s\n", Figures(pid).c_str());

    std::atomic<bool> stop{false};
    // The length is given because the text contains zero bytes, at which it would otherwise end:
    // one length byte, four letters and a two-byte time to live of 0 make 7.
    const std::string ping = ZmtpPeer::Frame(std::string("\x04PING\0\0", 7), 0x04);
    std::atomic<long> pingerReconnects{0};
    // Elements are char and not bool because vector<bool> packs its elements into shared bytes,
    // and threads writing neighbouring ones would then race.
    std::vector<char> pingerAlive(static_cast<std::size_t>(pingers), 0);
    std::vector<std::thread> pinging;
    for (auto& alive : pingerAlive) {
        pinging.emplace_back([&] {
            auto peer = std::make_unique<ZmtpPeer>(path);
            while (!stop.load()) {
                // The wait for the next ping reads and drops the PONGs, so that they never fill a buffer.
                if (peer->Connected() && peer->SendRaw(ping) && !peer->ClosedByServer(milliseconds(100))) {
                    // The 100 ms allowed to ClosedByServer are also the pause between two pings,
                    // so no further sleep is needed on this path.
                    continue;
                }
                ++pingerReconnects;
                // Keeps a pinger that is being refused from reconnecting in a tight loop and
                // becoming a different kind of load.
                std::this_thread::sleep_for(milliseconds(100));
                peer = std::make_unique<ZmtpPeer>(path);
            }
            // Checked once more after stop, so the final count shows the pingers that were still
            // connected then and not those that had merely been connected at some time.
            alive = peer->Connected() && !peer->ClosedByServer(milliseconds(50)) ? 1 : 0;
        });
    }
    std::atomic<long> greeted{0};
    std::atomic<long> refused{0};
    std::thread arrivals([&] {
        // Returning here also keeps zero from reaching the division below.
        if (perSecond == 0) {
            return;
        }
        std::deque<std::pair<Clock::time_point, std::unique_ptr<ZmtpPeer>>> open;
        // With 20 newcomers a second this gives one every 50,000 microseconds.
        const auto every = std::chrono::microseconds(1000000 / perSecond);
        for (auto next = Clock::now(); !stop.load(); next += every) {
            std::this_thread::sleep_until(next);
            // The oldest is at the front, so the loop can stop at the first that has not had its
            // second. About as many newcomers are open at a time as arrive in one second.
            while (!open.empty() && Clock::now() - open.front().first >= seconds(1)) {
                open.pop_front();
            }
            auto peer = std::make_unique<ZmtpPeer>(path);
            ++(peer->Connected() ? greeted : refused);
            open.emplace_back(Clock::now(), std::move(peer));
        }
    });
    // Gives the pingers and newcomers a second to connect, so that the DEALER meets the load
    // already in place.
    if (pingers > 0 || perSecond > 0) {
        std::this_thread::sleep_for(seconds(1));
        std::printf("  beside it in place: %s\n", Figures(pid).c_str());
    }

    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    Departures departures;
    departures.init(socket, "inproc://dealer-departures", ZMQ_EVENT_DISCONNECTED);
    socket.connect("ipc://" + path);
    const std::string request =
        nuv::kelm::ipc::Client::MakeRequest("invoke", DEVICES, DEVICES, nullptr, nlohmann::json::object()).dump();
    long sent = 0;
    long received = 0;
    std::map<std::string, long> statuses;
    // A DEALER may send again before a reply has come, which a REQ may not. It also adds no
    // delimiter of its own, so the empty frame is sent by hand.
    const auto send = [&] {
        socket.send(zmq::message_t(), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(request), zmq::send_flags::none);
        ++sent;
    };
    const auto start = Clock::now();
    departures.start = start;
    const auto sendingEnds = start + seconds(duration);
    const auto end = sendingEnds + seconds(drain);
    double lastReply = -1;
    for (long i = 0; i < inFlight; ++i) {
        send();
    }
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    // Up to sendingEnds the loop runs even if nothing is owed. After that it goes on only while
    // replies are outstanding, and no longer than the drain time, so lost replies cannot keep the
    // trial from ending.
    while (Clock::now() < end && (Clock::now() < sendingEnds || received < sent)) {
        departures.check_event(0);
        if (zmq::poll(&item, 1, milliseconds(20)) <= 0) {
            continue;
        }
        // Takes all the replies that are waiting before it polls again. ZeroMQ delivers a
        // message's frames together, so once the first is here the blocking receives for the rest
        // do not have to wait.
        for (zmq::message_t part; socket.recv(part, zmq::recv_flags::dontwait);) {
            std::vector<std::string> frames{part.to_string()};
            while (part.more() && socket.recv(part, zmq::recv_flags::none)) {
                frames.push_back(part.to_string());
            }
            ++received;
            lastReply = Since(start);
            // Two frames, the delimiter and the body, are the normal shape and get the bare
            // status. A different number is put in front, so that an odd reply shows up as a group
            // of its own.
            ++statuses[(frames.size() == 2 ? "" : std::to_string(frames.size()) + " frames ") +
                       StatusOf(frames.back())];
            // One new request for each reply keeps the number in flight at inFlight: with 3 sent
            // at the start, 3 stay open until the sending ends or one gets lost.
            if (Clock::now() < sendingEnds) {
                send();
            }
        }
    }
    while (departures.check_event(0)) {
    }
    // The pingers and the arrivals thread run until this is set, and pingerAlive may be read only
    // after the joins.
    stop = true;
    arrivals.join();
    for (auto& thread : pinging) {
        thread.join();
    }
    std::printf("  sent %ld, received %ld, lost %ld; the last reply at %.1f s; DEALER disconnected %ld times",
                sent, received, sent - received, lastReply, departures.disconnected);
    if (departures.disconnected > 0) {
        std::printf(", first at %.2f s", departures.first);
    }
    std::printf("\n  replies: %s\n", Counts(statuses).c_str());
    if (pingers > 0 || perSecond > 0) {
        std::printf("  pingers still connected %ld of %ld (reconnected %ld times); newcomers %ld greeted / %ld "
                    "refused\n",
                    static_cast<long>(std::count(pingerAlive.begin(), pingerAlive.end(), 1)), pingers,
                    pingerReconnects.load(), greeted.load(), refused.load());
    }
    std::printf("  after: %s\n", Figures(pid).c_str());
    return 0;
}

// A DEALER asks for large replies and never reads them: what the service grows by meanwhile.
int Unread(const std::string& path, const Arguments& arguments)
{
    const long pid = arguments.Number("pid", 0);
    const long requests = arguments.Number("requests", 300);
    const long duration = arguments.Number("seconds", 20);
    const std::string query = SlowQuery(arguments);
    std::printf("unread: a DEALER sends %ld continuous queries of %ld days and reads nothing for %ld s\n", requests,
                arguments.Number("days", 104), duration);
    std::printf("  before: %s\n", Figures(pid).c_str());
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    // Set before connect, since the limit applies to connections made later. With a queue of one
    // message the unread replies do not pile up in this process, so the pressure goes back to the
    // service.
    socket.set(zmq::sockopt::rcvhwm, 1);
    socket.connect("ipc://" + path);
    for (long i = 0; i < requests; ++i) {
        socket.send(zmq::message_t(), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(query), zmq::send_flags::none);
    }
    const auto start = Clock::now();
    while (Since(start) < static_cast<double>(duration)) {
        // The figures are printed every 2 s, so with an odd --seconds the last line comes about a
        // second after the given time.
        std::this_thread::sleep_for(seconds(2));
        std::printf("  at %4.1f s: %s\n", Since(start), Figures(pid).c_str());
    }
    long kept = 0;
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    // Reading ends when nothing has arrived for a full second. Only now does the client take
    // replies, so the count shows how many the service had kept or could still produce.
    while (zmq::poll(&item, 1, milliseconds(1000)) > 0) {
        zmq::message_t part;
        // A reply has several frames; counting only the one without a successor counts each reply
        // once.
        if (socket.recv(part, zmq::recv_flags::dontwait) && !part.more()) {
            ++kept;
        }
    }
    std::printf("  replies read at the end: %ld of %ld; %s\n", kept, requests, Figures(pid).c_str());
    return 0;
}

// Peers that greet and say nothing, one after another or all at once: how many the service keeps
// open. Start the service under a low descriptor limit (prlimit --nofile=240:240).
int Burst(const std::string& path, const Arguments& arguments)
{
    const long pid = arguments.Number("pid", 0);
    const long count = arguments.Number("peers", 100);
    const bool atOnce = arguments.Number("at-once", 0) != 0;
    // Full size from the start: with --at-once each thread fills its own slot through a reference,
    // and a growing vector would make those references dangle.
    std::vector<std::unique_ptr<ZmtpPeer>> peers(static_cast<std::size_t>(count));
    std::vector<std::thread> making;
    for (auto& peer : peers) {
        if (atOnce) {
            making.emplace_back([&peer, &path] { peer = std::make_unique<ZmtpPeer>(path); });
        } else {
            peer = std::make_unique<ZmtpPeer>(path);
        }
    }
    // Empty when the peers were made one after another, so the loop then does nothing.
    for (auto& thread : making) {
        thread.join();
    }
    long greeted = 0;
    for (const auto& peer : peers) {
        // A peer that was greeted may have been closed since to make room, which is why greeted
        // and still open are printed side by side.
        greeted += peer->Connected() ? 1 : 0;
    }
    std::printf("burst: %ld peers, %ld greeted, %ld still open; %s\n", count, greeted, StillOpen(peers),
                Figures(pid).c_str());
    return 0;
}

// What a reply of a data query holds: its status, and whether every measurement has data points.
struct Answered {
    std::string status;
    bool withData = false;
};

// A reply that is not JSON, or has no "return", keeps withData false while its status is still
// reported. That way an error reply is counted by its status and not mistaken for an empty
// success.
Answered ReadAnswer(const std::string& reply)
{
    Answered answered;
    answered.status = StatusOf(reply);
    const auto document = nlohmann::json::parse(reply, nullptr, false);
    if (!document.is_object() || !document.contains("return")) {
        return answered;
    }
    const auto& entries = document["return"].value("datapoints_per_measurement", nlohmann::json::array());
    // all_of is true for an empty list, so emptiness is tested first. With two ids of which one
    // has no data points, the result is false.
    answered.withData = !entries.empty() && std::all_of(entries.begin(), entries.end(), [](const auto& entry) {
        return entry.is_object() && entry.contains("datapoints") && !entry["datapoints"].empty();
    });
    return answered;
}

// The service's highest resident memory since it started (VmHWM).
std::string HighestRss(long pid)
{
    // The kernel keeps this peak, so a rise between two samples of Figures is not missed. The
    // result is "?" if the process cannot be read, for example without a --pid.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", 6));
        }
    }
    return "?";
}

// Clients that never read beside clients that do, as a busy gateway may have them: N DEALERs (a
// receive queue of one, 4 KiB of socket buffer) each send the large continuous query RATE times a
// second and read nothing; a REQ client asks the same query once a second (or, with --in-flight K, a
// DEALER keeps K of them in flight and reads each reply as it comes); two REQ clients ask `devices`
// every 0.1 s and one a 2-day query of 2 ids every 0.5 s. Start the service afresh for each run: the
// highest resident memory is the process's own since it started.
int Crowd(const std::string& path, const Arguments& arguments)
{
    // The clients that never read are the load, and the four askers show what it costs the others.
    // All of them run in threads against the same service while this thread only waits, takes the
    // figures, stops them and prints.
    const long pid = arguments.Number("pid", 0);
    const long never = arguments.Number("never", 1);
    const long inFlight = arguments.Number("in-flight", 0);
    const long duration = arguments.Number("seconds", 15);
    // The rate divides 1000 below, so zero is raised to 1. The default of 20 gives one query every
    // 50 ms per client.
    const long rate = std::max(1L, arguments.Number("rate", 20));
    Arguments large = arguments;
    // Written out even when --days is absent, because this trial's default is 100 days while
    // SlowQuery would fall back to 104. An --ids given by the user stays in the copy.
    large.values["days"] = std::to_string(arguments.Number("days", 100));
    const std::string query = SlowQuery(large);
    // Starts from no options, so that a --days or --ids meant for the large query cannot change
    // the small one.
    Arguments small;
    small.values["days"] = "2";
    small.values["ids"] = "site1.gw01.meter07.IA,site1.gw01.meter07.W";
    const std::string smallQuery = SlowQuery(small);
    const std::string devices =
        nuv::kelm::ipc::Client::MakeRequest("invoke", DEVICES, DEVICES, nullptr, nlohmann::json::object()).dump();
    std::printf("crowd: %ld DEALERs that never read send the query of %ld days %ld times a second, for %ld s, "
                "beside %s\n",
                never, arguments.Number("days", 100), rate, duration,
                inFlight == 0 ? "a REQ client asking it every second"
                              : ("a DEALER keeping " + std::to_string(inFlight) + " of it in flight").c_str());
    std::printf("  before: %s\n", Figures(pid).c_str());
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    // Declared before the other clients start and kept until the function returns, so it outlives
    // every asker and both readings of the memory.
    const nuvl::Testing::NeverReading neverReading(path, static_cast<int>(never), query, milliseconds(1000 / rate));
    // A REQ client asking request every period: its replies' statuses, and those with data.
    struct Asker {
        std::map<std::string, long> statuses;
        long withData = 0;
        long asked = 0;
    };
    // Slot 0 is for the large query, 1 and 2 for devices, 3 for the 2-day query; names below is in
    // the same order. Each slot is written by one thread and read after the joins.
    std::vector<Asker> askers(4);
    // Requests are planned at fixed times, and when a reply takes longer than the period the next
    // follows at once. An exchange may wait up to 30 s, so a join after stop can take that long.
    const auto ask = [&](Asker& asker, const std::string& request, milliseconds period) {
        nuv::kelm::ipc::Client client(path);
        for (auto next = Clock::now(); !stop.load(); next += period) {
            std::this_thread::sleep_until(next);
            const auto reply = client.Exchange({request}, seconds(30));
            ++asker.asked;
            // A missing reply gets a status of its own, so that the statuses add up to the number
            // asked.
            const Answered answered = reply ? ReadAnswer(*reply) : Answered{"no reply"};
            ++asker.statuses[answered.status];
            asker.withData += answered.withData ? 1 : 0;
        }
    };
    clients.emplace_back([&] { ask(askers[1], devices, milliseconds(100)); });
    clients.emplace_back([&] { ask(askers[2], devices, milliseconds(100)); });
    clients.emplace_back([&] { ask(askers[3], smallQuery, milliseconds(500)); });
    std::thread honest([&] {
        // Without --in-flight, slot 0 is an ordinary client with one request open at a time, and
        // the DEALER below is not made.
        if (inFlight == 0) {
            ask(askers[0], query, seconds(1));
            return;
        }
        zmq::context_t context(1);
        zmq::socket_t socket(context, zmq::socket_type::dealer);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect("ipc://" + path);
        long owed = 0;
        const auto send = [&] {
            socket.send(zmq::message_t(), zmq::send_flags::sndmore);
            socket.send(zmq::buffer(query), zmq::send_flags::none);
            ++askers[0].asked;
            ++owed;
        };
        for (long i = 0; i < inFlight; ++i) {
            send();
        }
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        // Counted from the start of this thread, so replies still owed have about 30 s to come
        // after the sending has stopped.
        const auto drainEnds = Clock::now() + seconds(duration + 30);
        while (owed > 0 && Clock::now() < drainEnds) {
            if (zmq::poll(&item, 1, milliseconds(20)) <= 0) {
                continue;
            }
            zmq::message_t part;
            // Reads on to the last frame of the reply, which leaves the body in part and drops the
            // frames before it.
            while (socket.recv(part, zmq::recv_flags::dontwait) && part.more()) {
            }
            // Nothing usable was received, so no reply is counted and owed stays as it is.
            if (part.size() == 0) {
                continue;
            }
            --owed;
            const Answered answered = ReadAnswer(part.to_string());
            ++askers[0].statuses[answered.status];
            askers[0].withData += answered.withData ? 1 : 0;
            // The answered query is replaced only while the trial is sending; afterwards owed
            // falls to zero and ends the loop.
            if (!stop.load()) {
                send();
            }
        }
        // What is still owed at the deadline counts as unanswered. The entry is made even when
        // owed is 0, so this line then shows "no reply 0".
        askers[0].statuses["no reply"] += owed;
    });
    std::this_thread::sleep_for(seconds(duration));
    // Taken before stop is set, so the figures show the service under the full load.
    const std::string during = Figures(pid);
    stop = true;
    honest.join();
    for (auto& client : clients) {
        client.join();
    }
    const char* const names[] = {"the large query", "devices (1)", "devices (2)", "the 2-day query"};
    for (std::size_t i = 0; i < askers.size(); ++i) {
        // A list of devices has no data points, so for slots 1 and 2 the count would say nothing
        // and is left out.
        const std::string withData =
            i == 1 || i == 2 ? "" : std::to_string(askers[i].withData) + " of " + std::to_string(askers[i].asked) + " with data; ";
        std::printf("  %s: %s%s\n", names[i], withData.c_str(), Counts(askers[i].statuses).c_str());
    }
    std::printf("  highest RSS %s; at the end of sending: %s\n", HighestRss(pid).c_str(), during.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // After the program and the trial, options come as pairs of name and value, so the rest must
    // be even in number: argc may be 2, 4 or 6, while 5 means a name without its value.
    if (argc < 2 || (argc - 2) % 2 != 0) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    Arguments arguments;
    arguments.trial = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name.rfind("--", 0) != 0) {
            std::fputs(USAGE, stderr);
            return 2;
        }
        // The two dashes are cut off here, so trials look options up by bare name. If an option is
        // given twice, the last value wins.
        arguments.values[name.substr(2)] = argv[i + 1];
    }
    // The default path is worked out even when --socket is given, since it is passed as an
    // argument; the given path still takes precedence.
    const std::string path =
        arguments.Text("socket", nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension"));
    // Buffered by line, so that each result shows as soon as it is printed even if the output goes
    // to a pipe or a file; a trial can run for minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("socket %s\n", path.c_str());
    using Trial = int (*)(const std::string&, const Arguments&);
    // All trials share one signature, so adding one takes a function and an entry here, besides
    // its line in USAGE. The value returned by the trial becomes the exit status.
    const std::map<std::string, Trial> trials = {{"dup-id", DupId},    {"half", Half},     {"waiting", Waiting},
                                                 {"command", Command}, {"dealer", Dealer}, {"unread", Unread},
                                                 {"burst", Burst},     {"crowd", Crowd}};
    if (const auto trial = trials.find(arguments.trial); trial != trials.end()) {
        return trial->second(path, arguments);
    }
    std::fputs(USAGE, stderr);
    return 2;
}
