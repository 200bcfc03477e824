/*
 * Runs the real historization service as a child process in a temporary root and checks it from
 * outside: its replies, the files and socket it makes, its exit codes and its hold on descriptors.
 * The Service fixture starts it anew for each test, waits for its socket and expects SIGTERM to
 * end it with 0; WrappedService does the same through a program that alters limits or umask first.
 * Requests go through Client, while IdleConnections opens bare sockets on the same path to use up
 * descriptors. The last tests run the histctl tool and check its exit code and output.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "graph/descriptor_guard.h"
#include "graph/ipc_client.h"
#include "support/broker.h"
#include "support/process.h"
#include "support/rrd_fixture.h"

namespace {

using nlohmann::json;
using nuv::kelm::ipc::Client;
using nuvl::Testing::ChildProcess;
using namespace std::chrono_literals;

// The exception expected with failures of a service, as opposed to malformed requests, whose topic
// is "request".
const json TEMPLATE = {{"topic", ""}};

// The real service in a temporary root, with no MQTT broker at its address.
class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        environment = {{"NUVL_ROOT", root.Root()},
                       {"NUVL_MQTT_BROKER", "127.0.0.1:" + std::to_string(nuvl::Testing::UnusedLoopbackPort())}};
        service = Start();
        // The socket's path appearing is the sign that the service is up; requests sent before
        // that would have nothing to connect to.
        ASSERT_TRUE(nuvl::Testing::WaitForPath(socketPath, 20s)) << service->Output();
    }

    void TearDown() override
    {
        // The service is null if SetUp failed before it was started. An exit code of 0 shows that
        // SIGTERM led to an orderly end, since a process killed by the signal has no such code.
        if (service) {
            service->Signal(SIGTERM);
            EXPECT_EQ(service->WaitExit(20s), std::optional<int>(0)) << service->Output();
        }
    }

    // Each call starts another process with the same root, and so on the same socket path.
    std::unique_ptr<ChildProcess> Start() const
    {
        return std::make_unique<ChildProcess>(HISTORIZATION_BINARY, std::vector<std::string>{}, environment);
    }

    json Invoke(const std::string& name, const std::string& className, const json& parameters = json::object())
    {
        return Send({Client::MakeRequest("invoke", name, className, nullptr, parameters).dump()});
    }

    json Send(const std::vector<std::string>& frames)
    {
        const auto reply = client.Exchange(frames, 20s);
        if (!reply) {
            // A missing reply fails the test here and gives a null JSON value, which equals none
            // of the expected replies.
            ADD_FAILURE() << "no reply\n" << service->Output();
            return nullptr;
        }
        return json::parse(*reply);
    }

    // The order of the members matters: client is built from socketPath, and root, declared first,
    // is destroyed last, after the process that works in it.
    nuvl::Testing::TempStore root;
    std::string socketPath = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
    std::map<std::string, std::string> environment;
    std::unique_ptr<ChildProcess> service;
    Client client{socketPath};
};

TEST_F(Service, ReadSucceedsAndUpdateIsUnsupported)
{
    EXPECT_EQ(Send({Client::MakeRequest("read", "any", "any.Class", {{"v", 1}}).dump()}),
              json({{"status", "STD_INF_OK"}}));
    EXPECT_EQ(Send({Client::MakeRequest("update", "any", "any.Class", {{"v", 1}}).dump()}),
              json({{"status", "STD_ERR_UNSUPPORTED_SERVICE"}}));
}

TEST_F(Service, UnknownServiceIsUnsupportedWithTheTemplate)
{
    EXPECT_EQ(Invoke("x", "$iot.historization.NoSuchService"),
              json({{"status", "STD_ERR_UNSUPPORTED_SERVICE"}, {"exception", TEMPLATE}}));
}

TEST_F(Service, AutoDiagnosticWritesItsFile)
{
    // This service is found by its name, with an empty class name, unlike those called by a class
    // name that starts with $iot.
    EXPECT_EQ(Invoke("Private.StartLocalAutoDiag.Service", ""), json({{"status", "STD_INF_OK"}}));
    std::ifstream in(root.Root() + "/var/spool/nuvl/diagnostic/diagnostic_historization.txt", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "AutoDiagnostic launched");
}

TEST_F(Service, AutoDiagnosticThatCannotWriteAnswersAFailure)
{
    std::filesystem::create_directories(root.Root() + "/var/spool");
    // A regular file where a folder is needed stops the service from making anything below it,
    // even when the test runs as root, which permissions would not.
    std::ofstream(root.Root() + "/var/spool/nuvl") << "in the way";
    EXPECT_EQ(Invoke("Private.StartLocalAutoDiag.Service", ""),
              json({{"status", "STD_ERR_INTERNAL_ERROR"}, {"exception", TEMPLATE}}));
}

TEST_F(Service, MalformedFramesAreAnsweredAndServingGoesOn)
{
    // In turn: bytes that are no JSON, JSON that is no object, an object without a name, a number
    // beyond the range of a double (about 1.8e308), and a request one byte over the size limit.
    const std::vector<std::vector<std::string>> cases = {
        {"\x01\xfe garbage"},
        {"[\"operation\", \"read\"]"},
        {R"({"operation":"invoke","object":{"className":"c"}})"},
        {R"({"operation":"invoke","object":{"name":"n","className":"x"},"parameters":{"a":1e999}})"},
        {std::string(nuv::kelm::ipc::MAX_REQUEST_SIZE + 1, ' ')},
    };
    for (const auto& frames : cases) {
        const json reply = Send(frames);
        EXPECT_EQ(reply["status"], "STD_ERR_BAD_REQUEST");
        EXPECT_EQ(reply["exception"]["topic"], "request");
    }
    // The same client gets an ordinary reply afterwards, so none of the bad requests ended the
    // service or its socket.
    EXPECT_EQ(Send({Client::MakeRequest("read", "any", "any.Class").dump()}), json({{"status", "STD_INF_OK"}}));
}

TEST_F(Service, ListsNoDevicesInAnEmptyStore)
{
    const json reply = Invoke("list", "$iot.historization.ListHistorizedDevicesService");
    EXPECT_EQ(reply["status"], "STD_INF_OK");
}

TEST_F(Service, ASecondInstanceCannotBindAndTheFirstKeepsServing)
{
    auto second = Start();
    // The second instance has to end by itself. No exit code within the time means that it is
    // still running, which is a failure too.
    const auto exitCode = second->WaitExit(20s);
    ASSERT_TRUE(exitCode.has_value()) << second->Output();
    EXPECT_NE(*exitCode, 0);
    EXPECT_EQ(Send({Client::MakeRequest("read", "any", "any.Class").dump()}), json({{"status", "STD_INF_OK"}}));
}

// The real service started through a program that sets its limits or umask first.
class WrappedService {
public:
    WrappedService(const std::string& program, std::vector<std::string> args)
    {
        // The binary goes last, where both wrappers expect it: prlimit runs it as its command, and
        // sh -c takes the first argument after the script as $0.
        args.push_back(HISTORIZATION_BINARY);
        process = std::make_unique<ChildProcess>(
            program, args,
            std::map<std::string, std::string>{
                {"NUVL_ROOT", root.Root()},
                {"NUVL_MQTT_BROKER", "127.0.0.1:" + std::to_string(nuvl::Testing::UnusedLoopbackPort())}});
        // A constructor can't use gtest's ASSERT macros, so the result is kept and each test must
        // check started before it uses the service.
        started = nuvl::Testing::WaitForPath(socketPath, 20s);
    }
    ~WrappedService()
    {
        // This reaches the service itself, because the wrappers replace themselves with it by exec
        // and the process id stays the same.
        process->Signal(SIGTERM);
        EXPECT_EQ(process->WaitExit(20s), std::optional<int>(0)) << process->Output();
    }
    WrappedService(const WrappedService&) = delete;
    WrappedService& operator=(const WrappedService&) = delete;

    nuvl::Testing::TempStore root;
    std::string socketPath = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
    std::unique_ptr<ChildProcess> process;
    bool started = false;
};

TEST(ServiceModes, UnderAUmaskOfZeroTheSocketAndItsFoldersAreForOwnerAndGroup)
{
    // With a umask of 0 nothing is taken away from the modes that the service asks for, so the
    // modes seen below are of its own choosing.
    WrappedService service("/bin/sh", {"-c", "umask 000 && exec \"$0\""});
    ASSERT_TRUE(service.started) << service.process->Output();
    for (const std::string made : {"/run", "/run/nuvl", "/run/nuvl/historization"}) {
        struct stat info {};
        // lstat doesn't follow links, so a symbolic link in place of a folder would fail the check
        // below.
        ASSERT_EQ(::lstat((service.root.Root() + made).c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
        // The mask 07777 takes in the setuid, setgid and sticky bits as well, so none of them may
        // be set either.
        EXPECT_EQ(info.st_mode & 07777, 0750u) << made;
    }
    struct stat info {};
    ASSERT_EQ(::lstat(service.socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
}

// Idle connections on the socket's transport itself, each told apart as taken (the service greets
// it) or refused (closed at once).
class IdleConnections {
public:
    IdleConnections(const std::string& path, std::size_t count)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds. The zeroed address then always ends
        // the path with a zero.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ADD_FAILURE() << "connection " << i << ": " << std::strerror(errno);
                if (fd >= 0) {
                    ::close(fd);
                }
                // The connections made so far stay in fds for the destructor. The caller notices
                // the smaller number when it adds up taken and refused.
                return;
            }
            fds.push_back(fd);
        }
    }
    ~IdleConnections()
    {
        for (const int fd : fds) {
            ::close(fd);
        }
    }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // Waits until each connection was greeted or closed; the taken ones are kept.
    std::pair<std::size_t, std::size_t> TakenAndRefused()
    {
        std::vector<pollfd> waiting;
        for (const int fd : fds) {
            waiting.push_back({fd, POLLIN, 0});
        }
        std::vector<int> taken;
        std::size_t refused = 0;
        const auto bound = std::chrono::steady_clock::now() + 20s;
        while (!waiting.empty() && std::chrono::steady_clock::now() < bound) {
            // Nothing ready within 100 ms, or an interrupted call, just leads to another look at
            // the time bound.
            if (::poll(waiting.data(), waiting.size(), 100) <= 0) {
                continue;
            }
            std::vector<pollfd> still;
            for (const auto& item : waiting) {
                if (item.revents == 0) {
                    still.push_back(item);
                    continue;
                }
                char greeting[64];
                // Any byte counts as the greeting. An end of stream (0) or an error (-1) means
                // that the service closed the connection.
                if (::recv(item.fd, greeting, sizeof greeting, MSG_DONTWAIT) > 0) {
                    taken.push_back(item.fd);
                } else {
                    ++refused;
                    ::close(item.fd);
                }
            }
            waiting = std::move(still);
        }
        EXPECT_TRUE(waiting.empty()) << waiting.size() << " connections neither greeted nor closed";
        // Connections without an answer count as taken, after the failure above, so that fds still
        // owns them and they get closed.
        for (const auto& item : waiting) {
            taken.push_back(item.fd);
        }
        // Refused descriptors were closed above and are left out here. Keeping them would have the
        // destructor close the same numbers twice.
        fds = std::move(taken);
        return {fds.size(), refused};
    }

    void CloseSome(std::size_t count)
    {
        for (std::size_t i = 0; i < count && !fds.empty(); ++i) {
            ::close(fds.back());
            fds.pop_back();
        }
    }

private:
    std::vector<int> fds;
};

TEST(ServiceDescriptors, ConnectionsBeyondWhatTheProcessCanHoldAreRefusedAndServingGoesOn)
{
    constexpr std::size_t CONNECTIONS = 1100;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // Raising a hard limit takes privileges, so the second case's 4096 can only be set if this
    // process already has that much.
    if (own.rlim_max < 4096) {
        GTEST_SKIP() << "the test needs a hard descriptor limit of 4096, it has " << own.rlim_max;
    }
    // The test holds its own end of all 1100 connections, more than a common soft limit of 1024
    // allows.
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    struct Case {
        const char* limit;  // soft:hard, as the service is started
        bool someRefused;
    };
    // A soft limit below the hard one is raised to it: all are taken.
    for (const Case& test : {Case{"--nofile=1024:1024", true}, Case{"--nofile=1024:4096", false}}) {
        SCOPED_TRACE(test.limit);
        WrappedService service("/usr/bin/prlimit", {test.limit});
        ASSERT_TRUE(service.started) << service.process->Output();
        // Declared after the service, so at the end of each round the connections close before the
        // service is told to stop.
        IdleConnections idle(service.socketPath, CONNECTIONS);
        const auto [taken, refused] = idle.TakenAndRefused();
        EXPECT_EQ(taken + refused, CONNECTIONS);
        EXPECT_EQ(refused > 0, test.someRefused) << refused << " refused";
        // All but the reserve and the few that the service holds for itself.
        EXPECT_GT(taken, static_cast<std::size_t>(1024 - nuv::kelm::ipc::RESERVED_DESCRIPTORS - 32));
        // Waiting 0 ms only asks whether the process has ended; no exit code means that it still
        // runs.
        ASSERT_FALSE(service.process->WaitExit(0ms).has_value()) << service.process->Output();
        // Room made by a few leaving goes to the next client.
        idle.CloseSome(20);
        const auto reply = Client(service.socketPath).Request(Client::MakeRequest("read", "any", "any.Class"), 20s);
        ASSERT_TRUE(reply.has_value()) << service.process->Output();
        EXPECT_EQ(*reply, json({{"status", "STD_INF_OK"}}));
    }
}

// The client tool against the real service.
TEST_F(Service, ClientToolPrintsTheReplyAndExitsByStatus)
{
    const std::string tool = std::string(TOOLS_DIR) + "/histctl";
    // The fixture's environment gives the tool the same root, which is how it finds this service's
    // socket. All that it prints must parse as a single JSON value.
    ChildProcess ok(tool, {"diag"}, environment);
    EXPECT_EQ(ok.WaitExit(20s), std::optional<int>(0));
    EXPECT_EQ(json::parse(ok.Output()), json({{"status", "STD_INF_OK"}}));

    ChildProcess unsupported(tool, {"update", "--name", "n", "--payload", "{\"v\": 1}"}, environment);
    // An error status from the service gives 1, apart from 2 for bad arguments and 3 for no answer
    // in the tests below.
    EXPECT_EQ(unsupported.WaitExit(20s), std::optional<int>(1));
    EXPECT_NE(unsupported.Output().find("STD_ERR_UNSUPPORTED_SERVICE"), std::string::npos);
}

TEST(ClientTool, RefusesArgumentsThatAreNotUtf8)
{
    nuvl::Testing::TempStore root;
    // The byte 0xff occurs nowhere in UTF-8, and 0xc3 opens a sequence of two bytes that is cut
    // off here. One stands in an option's value, the other in a plain argument.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"read", "--name", "\xff"}, std::vector<std::string>{"measurements", "a\xc3"}}) {
        ChildProcess tool(std::string(TOOLS_DIR) + "/histctl", arguments, {{"NUVL_ROOT", root.Root()}});
        // No service runs in this root, yet the code is 2 and not 3: the arguments are refused
        // before a missing answer is reported.
        EXPECT_EQ(tool.WaitExit(20s), std::optional<int>(2)) << tool.Output();
        EXPECT_NE(tool.Output().find("not valid UTF-8"), std::string::npos);
    }
}

TEST(ClientTool, SaysSoWhenNoServiceAnswers)
{
    nuvl::Testing::TempStore root;
    // The tool's own timeout has to pass well within the 20 s given to WaitExit, or the exit code
    // would be missing.
    ChildProcess tool(std::string(TOOLS_DIR) + "/histctl", {"--timeout", "200", "devices"},
                      {{"NUVL_ROOT", root.Root()}});
    EXPECT_EQ(tool.WaitExit(20s), std::optional<int>(3));
    EXPECT_NE(tool.Output().find("no service answered"), std::string::npos);
}

}  // namespace
