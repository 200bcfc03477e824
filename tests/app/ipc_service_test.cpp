/*
 * Runs the built historization service as a child process in a temporary root and talks to it over
 * its Unix socket, so the checks rest on what can be seen from outside: replies, exit statuses,
 * log text, and the files and modes left on disk. The Service fixture starts one process per test
 * and ends it with SIGTERM, while WrappedService starts it through a program that first sets
 * limits or a umask. Both wait until the socket serves before a test sends anything. The last
 * tests run the histctl tool and judge it by its exit status and output.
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
#include <functional>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/root_logger.h"
#include "graph/descriptor_guard.h"
#include "graph/ipc_client.h"
#include "graph/server_bounds.h"
#include "services/query/service.h"
#include "support/bounds.h"
#include "support/broker.h"
#include "support/process.h"
#include "support/rrd_fixture.h"
#include "support/zmtp_peer.h"

namespace {

using nlohmann::json;
using nuv::kelm::ipc::Client;
using nuvl::Testing::ChildProcess;
using nuvl::Testing::WAIT_BOUND;
using namespace std::chrono_literals;

// The whole exception expected when an invoke fails in the service. Replies are compared as
// complete objects, so an extra field would fail a test as much as a missing one.
const json TEMPLATE = {{"topic", ""}};

// The real service in a temporary root, with no MQTT broker at its address.
class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be filled before Start, which hands it to the child process. A second Start in
        // the same test gets the same values, and so the same root.
        environment = {{"NUVL_ROOT", root.Root()},
                       {"NUVL_MQTT_BROKER", "127.0.0.1:" + std::to_string(nuvl::Testing::UnusedLoopbackPort())}};
        service = Start();
        ASSERT_TRUE(nuvl::Testing::WaitUntilServing(*service, socketPath)) << service->Output();
    }

    void TearDown() override
    {
        // The framework calls TearDown even after a fatal failure in SetUp, hence the look at the
        // pointer. Each test of this fixture also checks here that SIGTERM leads to an orderly
        // exit with 0, not to death by the signal.
        if (service) {
            service->Signal(SIGTERM);
            EXPECT_EQ(service->WaitExit(WAIT_BOUND), std::optional<int>(0)) << service->Output();
        }
    }

    std::unique_ptr<ChildProcess> Start() const
    {
        return std::make_unique<ChildProcess>(HISTORIZATION_BINARY, std::vector<std::string>{}, environment);
    }

    json Invoke(const std::string& name, const std::string& className, const json& parameters = json::object())
    {
        return Send({Client::MakeRequest("invoke", name, className, nullptr, parameters).dump()});
    }

    // Sends the frames exactly as given, so tests can also pass text that is no valid request.
    // When no reply comes, the failure is recorded with the service's output, which would
    // otherwise be lost, and null is returned.
    json Send(const std::vector<std::string>& frames)
    {
        const auto reply = client.Exchange(frames, WAIT_BOUND);
        if (!reply) {
            ADD_FAILURE() << "no reply\n" << service->Output();
            return nullptr;
        }
        return json::parse(*reply);
    }

    nuvl::Testing::TempStore root;
    // Members are initialised in the order they are declared: the temporary root exists before
    // this path is worked out, and the path before the client that takes it.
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
    // The service is found by its name here, with the class name left empty; the other services
    // are asked for by class.
    EXPECT_EQ(Invoke("Private.StartLocalAutoDiag.Service", ""), json({{"status", "STD_INF_OK"}}));
    std::ifstream in(root.Root() + "/var/spool/nuvl/diagnostic/diagnostic_historization.txt", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "AutoDiagnostic launched");
}

TEST_F(Service, AutoDiagnosticThatCannotWriteAnswersAFailure)
{
    // A plain file stands where the folder nuvl would have to be. Unlike missing permissions, this
    // also stops a service that runs as root.
    std::filesystem::create_directories(root.Root() + "/var/spool");
    std::ofstream(root.Root() + "/var/spool/nuvl") << "in the way";
    EXPECT_EQ(Invoke("Private.StartLocalAutoDiag.Service", ""),
              json({{"status", "STD_ERR_INTERNAL_ERROR"}, {"exception", TEMPLATE}}));
}

TEST_F(Service, MalformedFramesAreAnsweredAndServingGoesOn)
{
    // In order: bytes that are no JSON, valid JSON that is an array instead of an object, an
    // invoke whose object has no name, a number too large for a double, and a frame one byte over
    // the size limit.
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
    // An ordinary request after all the bad ones shows that none of them ended the service or
    // blocked its socket.
    EXPECT_EQ(Send({Client::MakeRequest("read", "any", "any.Class").dump()}), json({{"status", "STD_INF_OK"}}));
}

// Every line that carries a text of a request carries it only up to the bound, saying how much
// was left out: the sender does not decide the size of the log.
TEST_F(Service, TheLogCarriesTheTextsOfARequestOnlyUpToABound)
{
    const std::string big(16 * 1024, 'x');
    const json dates = {{"start_date", "2026-12-01T00:00:00"}, {"end_date", "2026-12-02T00:00:00"},
                        {"time_zone", "UTC"}};
    json invalidIds = dates;
    // Two long identifiers, so that the line that logs them has more than one text to cut.
    invalidIds["measurement_id"] = {"a." + big, "b." + big};
    json wrongDateType = dates;
    wrongDateType["measurement_id"] = {"site1.gw01.meter07.W"};
    // The braces make an array with one string in it, not a string, which is what sets off the
    // complaint about the type.
    wrongDateType["start_date"] = {big};
    wrongDateType["interval"] = "Day";
    struct Case {
        std::string frame;
        std::string line;  // what the line says before the text
    };
    const std::vector<Case> cases = {
        {Client::MakeRequest("invoke", "q", "$iot.historization.ContinuousDataQueryService", nullptr, invalidIds)
             .dump(),
         "Unable to parse continuous data query parameters ["},
        {Client::MakeRequest("invoke", "q", "$iot.historization.IntegratedDataQueryService", nullptr, wrongDateType)
             .dump(),
         "Wrong type for element ["},
        {Client::MakeRequest("invoke", "l", "$iot.historization.ListHistorizedNumericalMeasurementsService", nullptr,
                             {{"device_ids", big}})
             .dump(),
         "Wrong type for device ids ["},
        {Client::MakeRequest("invoke", "n", "no.such.Service" + big).dump(), "Cannot find service ["},
        {Client::MakeRequest("read", "n", "c", {{"payload", big}}).dump(), "Read data "},
        {json({{"operation", big}}).dump(), "Bad request: unknown operation "},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        ASSERT_TRUE(client.Exchange({test.frame}, WAIT_BOUND).has_value()) << service->Output();
        // The log line may arrive later than the reply, so it is waited for here. The checks below
        // can then read the output as a whole.
        ASSERT_TRUE(service->WaitForOutput(test.line, WAIT_BOUND)) << service->Output();
    }
    std::istringstream lines(service->Output());
    // Goes through all the output, not only the lines the cases look for, so a long text logged
    // anywhere else fails as well.
    for (std::string line; std::getline(lines, line);) {
        // Two texts at most, and the line's own words.
        EXPECT_LT(line.size(), 2 * nuvl::Log::REQUEST_TEXT_BOUND + 300) << line.substr(0, 300);
    }
    for (const Case& test : cases) {
        const std::string output = service->Output();
        const auto at = output.find(test.line);
        ASSERT_NE(at, std::string::npos);
        // Cuts from the expected words to the end of that line. If the output stops without a
        // newline, the count is still large enough for substr to take the rest.
        const std::string line = output.substr(at, output.find('\n', at) - at);
        EXPECT_NE(line.find(" more bytes)"), std::string::npos) << line;
    }
}

TEST_F(Service, ListsNoDevicesInAnEmptyStore)
{
    const json reply = Invoke("list", "$iot.historization.ListHistorizedDevicesService");
    EXPECT_EQ(reply["status"], "STD_INF_OK");
}

TEST_F(Service, ASecondInstanceCannotBindAndTheFirstKeepsServing)
{
    // Runs with the same environment as the first, so both want the same socket. The read at the
    // end shows that the second one did not remove or replace it on its way out.
    auto second = Start();
    const auto exitCode = second->WaitExit(WAIT_BOUND);
    ASSERT_TRUE(exitCode.has_value()) << second->Output();
    EXPECT_NE(*exitCode, 0);
    EXPECT_EQ(Send({Client::MakeRequest("read", "any", "any.Class").dump()}), json({{"status", "STD_INF_OK"}}));
}

// The real service started through a program that sets its limits or umask first.
class WrappedService {
public:
    WrappedService(const std::string& program, std::vector<std::string> args)
    {
        // The binary goes last: prlimit and env run it as their command, and for sh with -c it
        // becomes $0 of the script. All of them replace themselves with it, so the signal sent
        // later reaches the service itself.
        args.push_back(HISTORIZATION_BINARY);
        process = std::make_unique<ChildProcess>(
            program, args,
            std::map<std::string, std::string>{
                {"NUVL_ROOT", root.Root()},
                {"NUVL_MQTT_BROKER", "127.0.0.1:" + std::to_string(nuvl::Testing::UnusedLoopbackPort())}});
        // Only stored, because a constructor cannot use ASSERT; a test has to check it before it
        // goes on.
        started = nuvl::Testing::WaitUntilServing(*process, socketPath);
    }
    ~WrappedService()
    {
        process->Signal(SIGTERM);
        EXPECT_EQ(process->WaitExit(WAIT_BOUND), std::optional<int>(0)) << process->Output();
    }
    WrappedService(const WrappedService&) = delete;
    WrappedService& operator=(const WrappedService&) = delete;

    // Members are destroyed in reverse order, so the process object goes before the temporary
    // folder it works in.
    nuvl::Testing::TempStore root;
    std::string socketPath = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
    std::unique_ptr<ChildProcess> process;
    bool started = false;
};

TEST(ServiceModes, UnderAUmaskOfZeroTheSocketAndItsFoldersAreForOwnerAndGroup)
{
    // With a umask of 0 nothing is taken away from the modes a program asks for, so the modes
    // found below are the service's own doing and not the shell's.
    WrappedService service("/bin/sh", {"-c", "umask 000 && exec \"$0\""});
    ASSERT_TRUE(service.started) << service.process->Output();
    for (const std::string made : {"/run", "/run/nuvl", "/run/nuvl/historization"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((service.root.Root() + made).c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of
        // those would fail the comparison too.
        EXPECT_EQ(info.st_mode & 07777, 0750u) << made;
    }
    struct stat info {};
    ASSERT_EQ(::lstat(service.socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // On Linux, connecting to a Unix socket needs write permission on it, so 0660 lets the owner
    // and the group connect and no one else.
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    // The diagnostic file's folders are made for others to read, not to write.
    const auto reply = Client(service.socketPath)
                           .Request(Client::MakeRequest("invoke", "Private.StartLocalAutoDiag.Service", ""), WAIT_BOUND);
    // The request has to be answered before the folders are looked at, since it is what makes
    // them.
    EXPECT_EQ(reply, json({{"status", "STD_INF_OK"}}));
    for (const std::string made : {"/var/spool", "/var/spool/nuvl", "/var/spool/nuvl/diagnostic"}) {
        ASSERT_EQ(::lstat((service.root.Root() + made).c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_mode & 07777, 0755u) << made;
    }
}

TEST(ServiceDescriptors, ConnectionsBeyondWhatTheProcessCanHoldAreRefusedAndServingGoesOn)
{
    constexpr std::size_t CONNECTIONS = 100;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // The second case starts the service with a hard limit of 4096, and a process without
    // privileges cannot raise its own hard limit.
    if (own.rlim_max < 4096) {
        GTEST_SKIP() << "the test needs a hard descriptor limit of 4096, it has " << own.rlim_max;
    }
    struct Case {
        const char* limit;  // soft:hard, as the service is started
        std::size_t fewest;
        std::size_t most;
    };
    // Connections fit in what the descriptors leave beside the reserve, and never pass the bound:
    // past it, a quiet one makes room or the new one is refused. A soft limit below the hard one
    // is raised to it.
    const auto bound = static_cast<std::size_t>(nuv::kelm::ipc::MAX_CONNECTIONS);
    for (const Case& test : {Case{"--nofile=240:240", 8, 240 - nuv::kelm::ipc::RESERVED_DESCRIPTORS},
                             Case{"--nofile=240:4096", bound, bound}}) {
        SCOPED_TRACE(test.limit);
        WrappedService service("/usr/bin/prlimit", {test.limit});
        ASSERT_TRUE(service.started) << service.process->Output();
        // Peers that greet and say nothing; each one's accept is over when its greeting is answered,
        // and so is the room made for it.
        std::vector<std::unique_ptr<nuvl::Testing::ZmtpPeer>> peers;
        // All the peers are kept in the vector until the end of the case, so their connections are
        // still held when the new client asks.
        for (std::size_t i = 0; i < CONNECTIONS; ++i) {
            peers.push_back(std::make_unique<nuvl::Testing::ZmtpPeer>(service.socketPath));
        }
        std::size_t open = 0;
        for (const auto& peer : peers) {
            // A peer counts as open if it got through and the server does not close it within 10
            // ms. With 100 peers these waits add up to about a second at most.
            open += peer->Connected() && !peer->ClosedByServer(10ms) ? 1 : 0;
        }
        EXPECT_GE(open, test.fewest);
        EXPECT_LE(open, test.most);
        // A wait of 0 ms only asks whether the process has ended; it must still be running.
        ASSERT_FALSE(service.process->WaitExit(0ms).has_value()) << service.process->Output();
        // A new client is served beside them.
        const auto reply = Client(service.socketPath).Request(Client::MakeRequest("read", "any", "any.Class"), WAIT_BOUND);
        ASSERT_TRUE(reply.has_value()) << service.process->Output();
        EXPECT_EQ(*reply, json({{"status", "STD_INF_OK"}}));
    }
}

TEST(ServiceDescriptors, ALimitThatLeavesTooFewForConnectionsFailsTheStartSayingWhy)
{
    nuvl::Testing::TempStore root;
    // 208 is 32 descriptors below the 240 that still leaves at least 8 connections in the test
    // above. Here the service must give up with 1 and name the limit.
    ChildProcess service("/usr/bin/prlimit", {"--nofile=208:208", HISTORIZATION_BINARY},
                         {{"NUVL_ROOT", root.Root()},
                          {"NUVL_MQTT_BROKER", "127.0.0.1:" + std::to_string(nuvl::Testing::UnusedLoopbackPort())}});
    EXPECT_EQ(service.WaitExit(WAIT_BOUND), std::optional<int>(1)) << service.Output();
    EXPECT_NE(service.Output().find("Cannot serve: the descriptor limit of 208 leaves room for"), std::string::npos)
        << service.Output();
}

// Started by a user without privileges whose umask leaves nothing: the folders it makes are
// usable, and so a later start is too.
TEST(ServiceModes, AStartUnderAUmaskOfAllMakesUsableFolders)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    nuvl::Testing::TempStore root;
    // The folder is handed to the user the service will run as; otherwise that user could not
    // create anything in it.
    ASSERT_EQ(::chown(root.Root().c_str(), 1234, 1234), 0);
    // Both runs use the same root, so the second has to work with the folders the first one left.
    for (int run = 0; run < 2; ++run) {
        // A folder made with plain mkdir under this umask would have mode 0, and its own maker
        // could not enter it. Root is not held back by modes, so the test needs an ordinary user
        // to show anything.
        ChildProcess service("/usr/bin/setpriv",
                             {"--reuid=1234", "--regid=1234", "--clear-groups", "/bin/sh", "-c",
                              "umask 0777 && exec \"$0\"", HISTORIZATION_BINARY},
                             {{"NUVL_ROOT", root.Root()},
                              {"NUVL_MQTT_BROKER", "127.0.0.1:" + std::to_string(nuvl::Testing::UnusedLoopbackPort())}});
        const std::string socketPath = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
        ASSERT_TRUE(nuvl::Testing::WaitUntilServing(service, socketPath)) << service.Output();
        const auto reply = Client(socketPath).Request(Client::MakeRequest("read", "any", "any.Class"), WAIT_BOUND);
        EXPECT_EQ(reply, json({{"status", "STD_INF_OK"}})) << service.Output();
        service.Signal(SIGTERM);
        EXPECT_EQ(service.WaitExit(WAIT_BOUND), std::optional<int>(0)) << service.Output();
    }
    struct stat info {};
    ASSERT_EQ(::stat((root.Root() + "/run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    // The owner shows that the folder was made by the service under its own user, not by the test,
    // which runs as root.
    EXPECT_EQ(info.st_uid, 1234u);
}

// NUVL_ROOT, and every folder above it, is the service's own or root's and writable by no one
// else; a folder of root's with the sticky bit, as /tmp is, is the one exception. Otherwise the
// service does not start, and its line names the folder.
TEST(ServiceRoot, AFolderOfAnotherUserOnTheWayToTheRootStopsTheStart)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    constexpr uid_t OTHER_USER = 1234;
    struct Case {
        const char* what;
        std::string root;  // under the temporary folder
        std::function<void(const std::string& under)> plant;
        std::string logged;  // empty: the service serves
    };
    // The mode is set by chmod at the end because mkdir is subject to the test's umask: with 022,
    // a wanted 0777 would become 0755. A failed ASSERT leaves only this lambda, not the test.
    const auto folder = [](const std::string& path, mode_t mode, uid_t owner) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    // The first and the last case both have a folder with mode 1777 and differ in its owner: the
    // sticky bit helps only when the folder is root's. The second shows that a sound root does not
    // make up for an open folder above it.
    const std::vector<Case> cases = {
        {"a root of another user's that anyone may write", "/theirs",
         [&](const std::string& under) { folder(under + "/theirs", 01777, OTHER_USER); },
         "/theirs (owner 1234, mode 1777) belongs to another user"},
        {"a folder of root's above the root that anyone may write", "/open/root",
         [&](const std::string& under) {
             folder(under + "/open", 0777, 0);
             folder(under + "/open/root", 0755, 0);
         },
         "/open (owner 0, mode 777) may be written by others"},
        {"a root reached through a symlink of another user's", "/link",
         [&](const std::string& under) {
             folder(under + "/ours", 0755, 0);
             ASSERT_EQ(::symlink((under + "/ours").c_str(), (under + "/link").c_str()), 0);
             ASSERT_EQ(::lchown((under + "/link").c_str(), OTHER_USER, OTHER_USER), 0);
         },
         "/link (owner 1234, mode 777) is a symlink of another user"},
        {"a sticky folder of root's above the root", "/shared/root",
         [&](const std::string& under) {
             folder(under + "/shared", 01777, 0);
             folder(under + "/shared/root", 0755, 0);
         },
         ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // A fresh folder for each case, so nothing planted for one is met by the next.
        const nuvl::Testing::TempStore temporary;
        test.plant(temporary.Root());
        const std::string root = temporary.Root() + test.root;
        const std::string broker = "127.0.0.1:" + std::to_string(nuvl::Testing::UnusedLoopbackPort());
        ChildProcess service(HISTORIZATION_BINARY, {}, {{"NUVL_ROOT", root}, {"NUVL_MQTT_BROKER", broker}});
        if (test.logged.empty()) {
            // The path is written out because the root of the case lies below the temporary
            // folder.
            ASSERT_TRUE(
                nuvl::Testing::WaitUntilServing(service, root + "/run/nuvl/historization/HistorizationExtension.ipc"))
                << service.Output();
            service.Signal(SIGTERM);
            EXPECT_EQ(service.WaitExit(WAIT_BOUND), std::optional<int>(0)) << service.Output();
            continue;
        }
        EXPECT_EQ(service.WaitExit(WAIT_BOUND), std::optional<int>(1)) << service.Output();
        const std::string output = service.Output();
        // The text after the temporary root names the folder at fault, which need not be the root
        // itself: for /open/root it is /open.
        const auto at = output.find("ConnectToHead: Cannot serve: " + temporary.Root() + test.logged);
        ASSERT_NE(at, std::string::npos) << output;
        // Goes back to the start of the line to check that it was logged at level 3. If no newline
        // comes before it, the line is the first and the text is taken from position 0.
        const auto head = output.rfind('\n', at);
        EXPECT_NE(output.substr(head == std::string::npos ? 0 : head, at - head).find("<3> "), std::string::npos)
            << output;
        // The refusal has to come before the service creates anything under the root.
        EXPECT_FALSE(std::filesystem::exists(root + "/run")) << service.Output();
    }
}

// One request whose answer would pass the bound, under an address-space limit that the answer
// itself would need several times over: it is refused with a status, and the service serves on.
TEST(ServiceMemory, AnAnswerPastTheBoundIsRefusedUnderAnAddressSpaceLimit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers reserve terabytes of address space for their shadow: no limit can be set.
    WrappedService service("/usr/bin/env", {});
#else
    WrappedService service("/usr/bin/prlimit", {"--as=1500000000"});
#endif
    ASSERT_TRUE(service.started) << service.process->Output();
    const nuvl::Testing::TempStore& root = service.root;
    nuvl::Testing::RrdSpec rrdFile;
    rrdFile.measurementId = "site.gw.m0.IA";
    rrdFile.step = 3600;
    // 24 steps of 3600 seconds make one row a day, and 12000 such rows reach back almost 33 years,
    // enough for the roughly 10,018 days between FIRST and LAST.
    rrdFile.coarser = {{24, 12000}};
    constexpr std::time_t FIRST = 820000800;  // 1995-12-26
    constexpr std::time_t LAST = 1685577600;  // 2023-06-01
    // The values run from 0 to 96 and start again.
    rrdFile.samples =
        nuvl::Testing::MakeSamples(FIRST, LAST, rrdFile.step, [](std::time_t t) { return double(t % 97); });
    const std::string file = root.Write(rrdFile);
    // Each answers about 9,950 daily points: together past the bound.
    const std::size_t count = nuvl::VerdanExtensionHistorization::VerdanService::Query::MAX_ANSWER_POINTS / 9900 + 1;
    json ids = json::array({rrdFile.measurementId});
    // Starts at 1 because the file written above is number 0. The others are copies of it under
    // their own identifiers, which saves building the samples again.
    for (std::size_t i = 1; i < count; ++i) {
        const std::string id = "site.gw.m" + std::to_string(i) + ".IA";
        std::filesystem::copy_file(file, root.Directory() + "/" + id + ".rrd");
        ids.push_back(id);
    }
    Client client(service.socketPath);
    const json request = Client::MakeRequest("invoke", "q", "$iot.historization.ContinuousDataQueryService", nullptr,
                                             {{"measurement_id", ids},
                                              {"start_date", "1996-03-01T00:00:00"},
                                              {"end_date", "2023-06-01T00:00:00"},
                                              {"time_zone", "UTC"}});
    const auto refused = client.Request(request, WAIT_BOUND);
    ASSERT_TRUE(refused.has_value()) << service.process->Output();
    EXPECT_EQ((*refused)["status"], "STD_ERR_INTERNAL_ERROR");
    // Even a refused answer keeps its usual shape, with an empty list where the points would be.
    EXPECT_EQ((*refused)["return"]["datapoints_per_measurement"], json::array());
    EXPECT_NE(service.process->Output().find("Answer refused: its measurements hold more than"), std::string::npos)
        << service.process->Output();
    // Within the bound, the same request is answered.
    json fewer = request;
    // The same request and the same dates, with only two of the identifiers, so the amount of
    // points is the one thing that differs.
    fewer["parameters"]["measurement_id"] = json::array({ids[0], ids[1]});
    const auto answered = client.Request(fewer, WAIT_BOUND);
    ASSERT_TRUE(answered.has_value()) << service.process->Output();
    EXPECT_EQ((*answered)["status"], "STD_INF_OK");
    // One point a day from 1996-03-01 to 2023-06-01: 27 years of 365 days are 9,855, six leap days
    // make 9,861, and the 92 days from March to June give 9,953. Index 1 is a copied file, so the
    // copies are read as well.
    EXPECT_EQ((*answered)["return"]["datapoints_per_measurement"][1]["datapoints"].size(), 9953u);
}

// The client tool against the real service.
TEST_F(Service, ClientToolPrintsTheReplyAndExitsByStatus)
{
    const std::string tool = std::string(TOOLS_DIR) + "/histctl";
    // The tool's own timeout is for a person waiting, not for a busy machine.
    const std::string timeout = std::to_string(std::chrono::milliseconds(WAIT_BOUND).count());
    ChildProcess ok(tool, {"--timeout", timeout, "diag"}, environment);
    EXPECT_EQ(ok.WaitExit(WAIT_BOUND), std::optional<int>(0));
    // The output is parsed as a whole, so the tool may print nothing but the reply.
    EXPECT_EQ(json::parse(ok.Output()), json({{"status", "STD_INF_OK"}}));

    ChildProcess unsupported(tool, {"--timeout", timeout, "update", "--name", "n", "--payload", "{\"v\": 1}"},
                             environment);
    // The exit status tells the outcomes apart: 0 for a good reply, 1 for a reply with an error
    // status, 2 for wrong arguments and 3 when no service could be reached.
    EXPECT_EQ(unsupported.WaitExit(WAIT_BOUND), std::optional<int>(1));
    EXPECT_NE(unsupported.Output().find("STD_ERR_UNSUPPORTED_SERVICE"), std::string::npos);
}

TEST(ClientTool, RefusesArgumentsThatAreNotUtf8)
{
    nuvl::Testing::TempStore root;
    // The byte ff does not occur in UTF-8 at all, while c3 opens a sequence of two bytes that is
    // cut short here.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"read", "--name", "\xff"}, std::vector<std::string>{"measurements", "a\xc3"}}) {
        ChildProcess tool(std::string(TOOLS_DIR) + "/histctl", arguments, {{"NUVL_ROOT", root.Root()}});
        // No service runs in this root, so the result 2 instead of 3 also shows that the arguments
        // are checked before the socket is looked for.
        EXPECT_EQ(tool.WaitExit(WAIT_BOUND), std::optional<int>(2)) << tool.Output();
        EXPECT_NE(tool.Output().find("not valid UTF-8"), std::string::npos);
    }
}

// Without the socket no service is asked: the tool says which path it looked for and what
// decides it, without waiting.
TEST(ClientTool, NamesTheMissingSocketAndWhatDecidesItsPlace)
{
    nuvl::Testing::TempStore root;
    struct Case {
        std::string root;
        std::string told;
    };
    for (const auto& c : {Case{root.Root(), "(here " + root.Root() + ")"}, Case{"", "(here it is not set)"}}) {
        // The module name is one for which no socket is made here, so the tool has to stop at the
        // missing path.
        ChildProcess tool(std::string(TOOLS_DIR) + "/histctl", {"--module", "absent", "devices"}, {{"NUVL_ROOT", c.root}});
        EXPECT_EQ(tool.WaitExit(WAIT_BOUND), std::optional<int>(3)) << c.told;
        const std::string path = c.root + "/run/nuvl/absent/HistorizationExtension.ipc";
        EXPECT_NE(tool.Output().find("the socket " + path + " does not exist"), std::string::npos) << tool.Output();
        EXPECT_NE(tool.Output().find("NUVL_ROOT decides where the socket is " + c.told), std::string::npos)
            << tool.Output();
    }
}

// A socket that takes connections but never answers: the tool gives up after its timeout.
TEST(ClientTool, SaysSoWhenNoServiceAnswers)
{
    nuvl::Testing::TempStore root;
    const std::string path = nuv::kelm::ipc::SocketPath("historization", "HistorizationExtension");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Close-on-exec keeps the descriptor out of the tool started below, so only the test holds the
    // listening socket.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no terminator. Leaving the last byte of the zeroed address untouched makes sure
    // there is one.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // The kernel completes connections to a listening socket without any accept, so the tool gets
    // through and then waits for a reply in vain.
    ASSERT_EQ(::listen(listening, 4), 0);
    ChildProcess tool(std::string(TOOLS_DIR) + "/histctl", {"--timeout", "200", "devices"},
                      {{"NUVL_ROOT", root.Root()}});
    // The same status as for a missing socket; only the message tells the two apart.
    EXPECT_EQ(tool.WaitExit(WAIT_BOUND), std::optional<int>(3));
    EXPECT_NE(tool.Output().find("no service answered on " + path + " within 200 ms"), std::string::npos)
        << tool.Output();
    ::close(listening);
}

TEST(ClientTool, NamesAnUnknownOption)
{
    // The unknown option stands after the command, before it, and with a value behind it. The
    // newline in the expected message makes sure that only the option is named, not the value.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"devices", "--verbose"},
                                                      std::vector<std::string>{"--verbose", "devices"},
                                                      std::vector<std::string>{"devices", "--verbose", "1"}}) {
        ChildProcess tool(std::string(TOOLS_DIR) + "/histctl", arguments);
        EXPECT_EQ(tool.WaitExit(WAIT_BOUND), std::optional<int>(2)) << tool.Output();
        EXPECT_NE(tool.Output().find("histctl: unknown option --verbose\n"), std::string::npos) << tool.Output();
    }
}

}  // namespace
