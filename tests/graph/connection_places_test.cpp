#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graph/connection_places.h"
#include "graph/server_bounds.h"
#include "support/zmtp_peer.h"

namespace {

namespace Places = nuv::kelm::ipc::Places;
using Peer = nuvl::Testing::ZmtpPeer;

// A connection as the listener takes it: the server's end of a socket pair, given a place.
struct Connection {
    int server = -1;
    int peer = -1;

    Connection()
    {
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            server = ends[0];
            peer = ends[1];
        }
    }
    ~Connection()
    {
        ::close(server);
        ::close(peer);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Whether the server's end was shut, as the peer sees it.
    bool Shut() const
    {
        char byte = 0;
        return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

// Every place holds a request come whole, of which the server takes only the first's: the others'
// protect their connections until the server, well after they came, has found nothing to take.
// Room is made one connection at a time.
TEST(ConnectionPlaces, ARequestThatTheServerNeverTakesProtectsItsConnectionOnlyForAWhile)
{
    std::string why;
    ASSERT_TRUE(Places::Reset(4096, why)) << why;
    const std::string request = Peer::Greeting() +
                                Peer::Frame("\x05READY" + Peer::Property("Socket-Type", "REQ"), 4) +
                                Peer::Frame("", 1) + Peer::Frame("{}", 0);
    std::vector<std::unique_ptr<Connection>> connections;
    for (long i = 0; i < nuv::kelm::ipc::MAX_CONNECTIONS; ++i) {
        connections.push_back(std::make_unique<Connection>());
        ASSERT_TRUE(Places::Take(connections.back()->server, why)) << why;
        const char* refused = nullptr;
        ASSERT_TRUE(Places::Received(connections.back()->server,
                                     reinterpret_cast<const unsigned char*>(request.data()), request.size(), refused));
    }
    Connection& taken = *connections[0];
    Places::RequestTaken(Places::SenderOf(taken.server));

    Places::ServerIdle();
    EXPECT_FALSE(Places::MakeRoom(why));
    EXPECT_NE(why.find("each with a request in progress"), std::string::npos) << why;

    using std::chrono::milliseconds;
    std::this_thread::sleep_for(milliseconds(nuv::kelm::ipc::PATIENCE_MS) + milliseconds(100));
    Places::ServerIdle();
    ASSERT_TRUE(Places::MakeRoom(why)) << why;
    EXPECT_FALSE(taken.Shut());
    EXPECT_TRUE(connections[1]->Shut());
    // None more while that one is being closed.
    EXPECT_FALSE(Places::MakeRoom(why));
    EXPECT_NE(why.find("being closed"), std::string::npos) << why;
    EXPECT_FALSE(connections[2]->Shut());

    // Closed; the reply owed is handed over: the first goes now, quiet longest.
    connections[1].reset();
    Places::ReplyHanded(Places::SenderOf(taken.server));
    ASSERT_TRUE(Places::MakeRoom(why)) << why;
    EXPECT_TRUE(taken.Shut());
}

}  // namespace
