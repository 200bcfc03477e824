/*
 * Starts child programs, collects their output and waits for their end, with helpers for
 * environment variables, another user's rights and the readiness of a Unix socket service. A child
 * writes both its streams into one pipe; a reader thread moves the bytes into a buffer under the
 * mutex and wakes those waiting for text or for the end. The pid and exit code are not under that
 * mutex, so signalling and waiting belong to one thread.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/bounds.h"
#include "support/zmtp_peer.h"

extern char** environ;

namespace nuvl::Testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
{
    // Keyed by name so that an override replaces the inherited value: PATH=/a with an override of
    // /b leaves only PATH=/b.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : env) {
        variables[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : variables) {
        envText.push_back(name + "=" + value);
    }
    // These pointers lead into the strings of envText, which must not change or grow until the
    // spawn is done.
    std::vector<char*> envp;
    for (auto& text : envText) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argText) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps the original descriptors out of the child; the copies made by dup2 do
    // not carry the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The test may have blocked the stop signals in its own threads; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal would stay ignored across exec, so these go back to their default action.
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int result = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While this process held a write end, the reader would never see the end of the pipe.
    close(fds[1]);
    // The pid stays -1 and no reader starts, which is how Started() tells a failure.
    if (result != 0) {
        close(fds[0]);
        return;
    }
    pid = child;
    reader = std::thread([this, fd = fds[0]] { Read(fd); });
}

ChildProcess::~ChildProcess()
{
    if (pid > 0 && !exitCode) {
        kill(pid, SIGKILL);
        WaitExit(WAIT_BOUND);
    }
    // The reader returns once no process holds the write end any more. A thread still joinable at
    // its destruction would end the program.
    if (reader.joinable()) {
        reader.join();
    }
}

void ChildProcess::Read(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        // Locked only after the read, so that others can look at the output while the reader waits
        // for more.
        std::lock_guard<std::mutex> lock(mutex);
        output.append(buffer, static_cast<size_t>(count));
        grown.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    outputEnded = true;
    grown.notify_all();
}

bool ChildProcess::Signal(int signalNumber)
{
    // Once the child has been reaped its pid may belong to another process, so no signal is sent
    // after that.
    return pid > 0 && !exitCode && kill(pid, signalNumber) == 0;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Searches everything collected so far, so text that came before the call or was split over
    // two reads is found.
    grown.wait_for(lock, bound, [&] { return outputEnded || output.find(text) != std::string::npos; });
    return output.find(text) != std::string::npos;
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds bound)
{
    // A child can be reaped only once, so later calls answer the stored code; a child that never
    // started answers nothing.
    if (pid <= 0 || exitCode) {
        return exitCode;
    }
    const bool ended = Eventually(
        [&] {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                // An exit with 3 gives 3; a child ended by SIGKILL, signal 9, gives 137.
                exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (done < 0 && errno != EINTR) {
                // No status can be had for this child any more; a stored -1 ends the wait instead
                // of using up the bound.
                exitCode = -1;
            }
            return exitCode.has_value();
        },
        bound);
    if (!ended) {
        return std::nullopt;
    }
    // The child's output is complete once it has ended (unless it left descendants behind).
    if (reader.joinable()) {
        std::unique_lock<std::mutex> lock(mutex);
        // This wait has its own bound, on top of the caller's; the exit code is returned even if
        // it runs out.
        grown.wait_for(lock, WAIT_BOUND, [&] { return outputEnded; });
    }
    return exitCode;
}

std::string ChildProcess::Output() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return output;
}

ScopedVariable::ScopedVariable(const std::string& name, const std::string& value) : name(name)
{
    // Copied before setenv, which may invalidate the pointer. An empty optional means the variable
    // was not set, as distinct from set to nothing.
    if (const char* old = getenv(name.c_str())) {
        previous = old;
    }
    setenv(name.c_str(), value.c_str(), 1);
}

ScopedVariable::~ScopedVariable()
{
    if (previous) {
        setenv(name.c_str(), previous->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

bool AsOtherUser(const std::function<bool()>& act)
{
    const pid_t child = ::fork();
    // The groups go first and the user last, since after setuid the process may no longer change
    // them. A failed step keeps act from running. _exit skips the exit handlers and buffered
    // output inherited from the test.
    if (child == 0) {
        const bool done =
            ::setgroups(0, nullptr) == 0 && ::setgid(OTHER_USER) == 0 && ::setuid(OTHER_USER) == 0 && act();
        ::_exit(done ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the kernel's table of Unix sockets, each connection taken on a listener carries its path; the
// listener alone is marked as one that accepts.
std::size_t ConnectionsHeld(const std::string& socketPath)
{
    constexpr unsigned long ACCEPTS = 0x10000;
    std::ifstream table("/proc/net/unix");
    std::size_t held = 0;
    for (std::string line; std::getline(table, line);) {
        // Slot, references, protocol, flags, type, state, inode, path.
        std::istringstream fields(line);
        std::string other;
        unsigned long flags = 0;
        std::string path;
        // The flags are hexadecimal. The rest of the line is taken as the path, so it may hold
        // spaces; a socket without one fails the getline and is skipped.
        fields >> other >> other >> other >> std::hex >> flags >> other >> other >> other >> std::ws;
        if (std::getline(fields, path) && path == socketPath && (flags & ACCEPTS) == 0) {
            ++held;
        }
    }
    return held;
}

bool WaitUntilServing(const std::string& socketPath, const std::function<bool()>& ended,
                      std::chrono::milliseconds bound)
{
    // Kept apart from the result of the wait, which also stops when ended() holds.
    bool serving = false;
    Eventually(
        [&] {
            serving = ZmtpPeer(socketPath, false).Greet("");
            return serving || (ended && ended());
        },
        bound);
    // The probe's peer is already destroyed here; this second wait has the full bound again, so
    // the call may take twice as long.
    return serving && Eventually([&] { return ConnectionsHeld(socketPath) == 0; }, bound);
}

bool WaitUntilServing(ChildProcess& service, const std::string& socketPath)
{
    // A zero bound only looks, but an end seen here is stored, and a later WaitExit still answers
    // it.
    return WaitUntilServing(socketPath, [&] { return service.WaitExit(std::chrono::milliseconds(0)).has_value(); });
}

}  // namespace nuvl::Testing
