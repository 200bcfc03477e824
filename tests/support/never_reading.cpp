/*
 * Runs one thread per client, each with its own ZeroMQ context and socket, sending on a fixed
 * schedule and never receiving until the destructor sets the shared flag and joins them.
 */
#include "support/never_reading.h"

#include <zmq.hpp>

namespace nuvl::Testing {

NeverReading::NeverReading(const std::string& socketPath, int count, const std::string& request,
                           std::chrono::milliseconds period)
{
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([this, socketPath, request, period] {
            zmq::context_t context(1);
            zmq::socket_t socket(context, zmq::socket_type::dealer);
            // Unsent requests are dropped at close; otherwise ending the context could wait for
            // them and hold up the join.
            socket.set(zmq::sockopt::linger, 0);
            socket.set(zmq::sockopt::rcvhwm, 1);
            socket.set(zmq::sockopt::rcvbuf, 4096);
            socket.connect("ipc://" + socketPath);
            for (auto next = std::chrono::steady_clock::now(); !done; next += period) {
                std::this_thread::sleep_until(next);
                (void)(socket.send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait) &&
                       socket.send(zmq::buffer(request), zmq::send_flags::dontwait));
            }
        });
    }
}

NeverReading::~NeverReading()
{
    // A client sees this only after its current sleep and send.
    done = true;
    for (std::thread& client : clients) {
        client.join();
    }
}

}  // namespace nuvl::Testing
