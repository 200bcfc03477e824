#pragma once
// A child process started from a test: its standard output and error are collected, it can be
// signalled, and it is waited for with a bound. A child still running at destruction is killed.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bounds.h"

namespace nuvl::Testing {

class ChildProcess {
public:
    // Runs program with args; env is applied on top of this process's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    bool Signal(int signalNumber);
    // True once the output holds text; false when the bound passes or the child's output ends
    // without it.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound);
    // The exit code, 128 + signal number for a child ended by a signal, or nothing while it
    // still runs after the bound.
    std::optional<int> WaitExit(std::chrono::milliseconds bound);
    std::string Output() const;

private:
    void Read(int fd);

    pid_t pid = -1;
    std::optional<int> exitCode;
    std::thread reader;
    mutable std::mutex mutex;
    std::condition_variable grown;
    std::string output;
    bool outputEnded = false;
};

// Sets an environment variable of this process for the object's life.
class ScopedVariable {
public:
    ScopedVariable(const std::string& name, const std::string& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

// A user no test runs as: what a test of root's gives it stands for another user's.
inline constexpr uid_t OTHER_USER = 1234;

// Runs act in a child process as OTHER_USER, with no group of root's (which needs root); true when
// it returned true there.
bool AsOtherUser(const std::function<bool()>& act);

// The connections taken on the listener at socketPath and not yet closed by its process, those
// being closed included.
std::size_t ConnectionsHeld(const std::string& socketPath);

// Whether the service on socketPath is ready: a connection there is taken and ZeroMQ's greeting
// comes back. Its socket's file is made before it listens, and a connection refused meanwhile is
// not tried again by a raw peer, so the file is no sign of it. Tried until it holds, ended() holds
// or the bound passes. The probe's connection is closed, and the service's end of it too before
// this returns, so that a test that counts connections counts none of it: call it before anything
// else connects.
bool WaitUntilServing(const std::string& socketPath, const std::function<bool()>& ended,
                      std::chrono::milliseconds bound = WAIT_BOUND);
// The same for a service in a child process, given up once the child has ended.
bool WaitUntilServing(ChildProcess& service, const std::string& socketPath);

}  // namespace nuvl::Testing
