// Preloaded into a test run: listen() waits before it listens, so that the moment between a
// socket's file appearing and its taking connections lasts long enough for any test that takes
// the one for the other to fail.
#include <dlfcn.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

extern "C" int listen(int fd, int backlog)
{
    using Listen = int (*)(int, int);
    static const auto next = reinterpret_cast<Listen>(::dlsym(RTLD_NEXT, "listen"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return next(fd, backlog);
}
