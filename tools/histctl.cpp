// histctl: sends one request to a running history service and prints its reply.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/ipc_client.h"
#include "services/query/names.h"
#include "vocabulary/shared_constants.h"

namespace {

namespace Names = nuvl::VerdanExtensionHistorization::VerdanService::Query;
// References, not copies: the names are built by another file's start-up code.
const std::string& CONTINUOUS = Names::CONTINUOUS_DATA_QUERY_SERVICE;
const std::string& INTEGRATED = Names::INTEGRATED_DATA_QUERY_SERVICE;
const std::string& LIST_MEASUREMENTS = Names::LIST_HISTORIZED_NUMERICAL_MEASUREMENTS_SERVICE;
const std::string& LIST_DEVICES = Names::LIST_HISTORIZED_DEVICES_SERVICE;
const std::string& AUTO_DIAGNOSTIC = nuvl::Vocabulary::START_LOCAL_AUTO_DIAG_SERVICE;

// Also returned when the reply is not JSON: something did answer, so it does not count as no
// answer.
constexpr int EXIT_NOT_OK = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_ANSWER = 3;

const char* const USAGE = R"(Usage: histctl [--timeout MS] [--module M] [--extension E] COMMAND [ARGS]

Sends one request to the history service listening on
$NUVL_ROOT/run/nuvl/<module>/<extension>.ipc and prints the reply as indented JSON.
Exits 0 when the reply's status is STD_INF_OK, 1 for any other status, 2 for a usage
error and 3 when no service answers within the timeout (default 5000 ms), or at once when
the socket does not exist.

Commands:
  devices                                   list the devices that have stored measurements
  measurements DEVICE_ID...                 list the stored measurements of the devices
  continuous --from DATE --to DATE --zone ZONE MEASUREMENT_ID...
                                            averages of continuous measurements
  integrated --interval NAME --from DATE --to DATE --zone ZONE MEASUREMENT_ID...
                                            consumption of integrated measurements
                                            (NAME: Hour, Day, Month, FullPeriod)
  diag                                      start the local auto-diagnostic
  invoke --name N --class C [--payload JSON] [--params JSON]
  read --name N [--class C] [--payload JSON]
  update --name N [--class C] [--payload JSON]

DATE is YYYY-MM-DDTHH:MM:SS, local time in ZONE (an IANA zone name).
)";

// Option names are stored without their leading dashes. The first positional is the command and
// the rest are its ids. Options are erased as a command takes them, so the map shrinks while the
// request is built.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
    bool help = false;
};

// The options, each of which takes a value.
const std::set<std::string> OPTIONS = {"timeout", "module", "extension", "from",  "to",     "zone",
                                       "interval", "name",  "class",     "payload", "params"};

// Splits the command line into options and positionals, which may come in any order. It stops at
// the first error. Help only sets a flag and parsing goes on, so a bad option after --help is
// still reported as an error.
bool Parse(int argc, char** argv, Arguments& arguments, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            arguments.help = true;
        } else if (arg.rfind("--", 0) == 0) {
            // The whole text after the dashes must match a name: "--timeout=5" is looked up as
            // "timeout=5" and refused, and a bare "--" as an empty name.
            if (OPTIONS.count(arg.substr(2)) == 0) {
                error = "unknown option " + arg;
                return false;
            }
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            // The next argument is taken as the value whatever it looks like, so "--from --to"
            // stores "--to" under "from". A repeated option keeps its last value.
            arguments.options[arg.substr(2)] = argv[++i];
        } else {
            arguments.positional.push_back(arg);
        }
    }
    return true;
}

// Hands the parsed options to a command and keeps the first error. Each option is erased when
// read, so whatever is left at the end was not wanted by the command. It changes the Arguments it
// refers to, which must outlive it.
class Usage {
public:
    explicit Usage(Arguments& arguments) : arguments(arguments) {}

    // On a missing option this records the error and returns an empty string, so the caller
    // carries on. The result is meaningful only once Check has returned true.
    std::string Required(const std::string& name)
    {
        const auto it = arguments.options.find(name);
        if (it == arguments.options.end()) {
            Fail("missing --" + name);
            return {};
        }
        return Take(it);
    }

    // The fallback stands in only for an absent option: one given with an empty value stays empty.
    std::string Optional(const std::string& name, const std::string& fallback)
    {
        const auto it = arguments.options.find(name);
        return it == arguments.options.end() ? fallback : Take(it);
    }

    // An absent option gives a JSON null, the same as passing the text null. Parsing runs with
    // exceptions off, so bad text comes back as a discarded value and becomes a recorded error.
    nlohmann::json Json(const std::string& name)
    {
        const auto it = arguments.options.find(name);
        if (it == arguments.options.end()) {
            return nullptr;
        }
        const std::string text = Take(it);
        auto value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded()) {
            Fail("--" + name + " is not valid JSON: " + text);
            return nullptr;
        }
        return value;
    }

    // Ids given after the command, at least one.
    nlohmann::json Ids(const char* what)
    {
        // The command itself is the first positional, hence 2. With the command alone, the range
        // below is empty and still valid; main has already refused an empty list, which begin() +
        // 1 relies on.
        if (arguments.positional.size() < 2) {
            Fail(std::string("give at least one ") + what);
        }
        return nlohmann::json(std::vector<std::string>(arguments.positional.begin() + 1, arguments.positional.end()));
    }

    void NoIds()
    {
        if (arguments.positional.size() > 1) {
            Fail("unexpected argument " + arguments.positional[1]);
        }
    }

    // Every option must have been used by the command.
    bool Check()
    {
        // An option that exists but does not belong to the command ends up here too: "devices
        // --from X" reports --from as unknown. An error recorded earlier still wins, because Fail
        // keeps the first.
        for (const auto& [name, value] : arguments.options) {
            Fail("unknown option --" + name);
        }
        return error.empty();
    }

    void Fail(const std::string& message)
    {
        if (error.empty()) {
            error = message;
        }
    }

    std::string error;

private:
    std::string Take(std::map<std::string, std::string>::iterator it)
    {
        // Copy before erasing: erase destroys the string the iterator points to.
        std::string value = it->second;
        arguments.options.erase(it);
        return value;
    }

    Arguments& arguments;
};

using nuv::kelm::ipc::Client;

// Builds the request for one command and takes the options it uses. It returns a value even after
// an error, so the caller must run Check before sending it.
nlohmann::json BuildRequest(const std::string& command, Usage& usage)
{
    if (command == "devices") {
        usage.NoIds();
        return Client::MakeRequest("invoke", LIST_DEVICES, LIST_DEVICES, nullptr, nlohmann::json::object());
    }
    if (command == "measurements") {
        const nlohmann::json parameters = {{Names::DEVICE_IDS_KEY, usage.Ids("device id")}};
        return Client::MakeRequest("invoke", LIST_MEASUREMENTS, LIST_MEASUREMENTS, nullptr, parameters);
    }
    if (command == "continuous" || command == "integrated") {
        // Braced lists are evaluated left to right, so with several options missing the first one
        // reported is --from, then --to, then --zone.
        nlohmann::json parameters = {{Names::START_DATE_KEY, usage.Required("from")},
                                     {Names::END_DATE_KEY, usage.Required("to")},
                                     {Names::TIME_ZONE_KEY, usage.Required("zone")}};
        const std::string& service = command == "continuous" ? CONTINUOUS : INTEGRATED;
        if (command == "integrated") {
            // Taken only for integrated, so --interval given to continuous is left over and Check
            // refuses it.
            parameters[Names::INTERVAL_KEY] = usage.Required("interval");
        }
        parameters[Names::MEASUREMENT_ID_KEY] = usage.Ids("measurement id");
        return Client::MakeRequest("invoke", service, service, nullptr, parameters);
    }
    if (command == "diag") {
        usage.NoIds();
        return Client::MakeRequest("invoke", AUTO_DIAGNOSTIC, AUTO_DIAGNOSTIC, nullptr, nlohmann::json::object());
    }
    if (command == "invoke") {
        usage.NoIds();
        const std::string name = usage.Required("name");
        const std::string className = usage.Required("class");
        const nlohmann::json payload = usage.Json("payload");
        const nlohmann::json parameters = usage.Json("params");
        return Client::MakeRequest("invoke", name, className, payload, parameters);
    }
    if (command == "read" || command == "update") {
        usage.NoIds();
        const std::string name = usage.Required("name");
        const std::string className = usage.Optional("class", "");
        const nlohmann::json payload = usage.Json("payload");
        // The command word is itself the request's first argument. --params is not read here, so
        // giving it makes Check fail.
        return Client::MakeRequest(command, name, className, payload);
    }
    usage.Fail("unknown command " + command);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    std::string error;
    if (!Parse(argc, argv, arguments, error)) {
        std::cerr << "histctl: " << error << "\n" << USAGE;
        return EXIT_USAGE;
    }
    if (arguments.help) {
        std::cout << USAGE;
        return 0;
    }
    if (arguments.positional.empty()) {
        std::cerr << USAGE;
        return EXIT_USAGE;
    }
    Usage usage(arguments);
    // These three must be taken before Check, or it would report them as unknown.
    const std::string timeoutText = usage.Optional("timeout", "5000");
    const std::string module = usage.Optional("module", "historization");
    const std::string extension = usage.Optional("extension", "HistorizationExtension");
    const nlohmann::json request = BuildRequest(arguments.positional.front(), usage);
    char* end = nullptr;
    const long timeout = std::strtol(timeoutText.c_str(), &end, 10);
    // Refuses text with no digits, trailing characters and values below 1: "500ms" stops at "ms"
    // and fails. This runs after BuildRequest, so an error in the command's own arguments is
    // reported first.
    if (end == timeoutText.c_str() || *end != '\0' || timeout <= 0) {
        usage.Fail("--timeout wants a positive number of milliseconds");
    }
    if (!usage.Check()) {
        std::cerr << "histctl: " << usage.error << "\n(see histctl --help)\n";
        return EXIT_USAGE;
    }

    std::string text;
    try {
        // dump throws on strings that are not UTF-8, and ids, dates and names arrive as raw bytes
        // from the command line.
        text = request.dump();
    } catch (const nlohmann::json::type_error& error) {
        std::cerr << "histctl: an argument is not valid UTF-8 (" << error.what() << ")\n";
        return EXIT_USAGE;
    }
    const std::string path = nuv::kelm::ipc::SocketPath(module, extension);
    // Without the socket no service can answer: no need to wait for one.
    struct stat info {};
    // Only a missing path ends here. Any other stat failure, such as a denied permission, goes on
    // to the exchange.
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        const char* root = std::getenv("NUVL_ROOT");
        // An empty variable is described as not set. The null test must come first, and it also
        // keeps the message below from building a string from a null pointer.
        const bool unset = root == nullptr || root[0] == '\0';
        std::cerr << "histctl: no service to ask: the socket " << path << " does not exist. NUVL_ROOT decides where "
                  << "the socket is (" << (unset ? std::string("here it is not set") : "here " + std::string(root))
                  << "): give histctl the same NUVL_ROOT as the service.\n";
        return EXIT_NO_ANSWER;
    }
    Client client(path);
    const auto reply = client.Exchange({text}, std::chrono::milliseconds(timeout));
    if (!reply) {
        std::cerr << "histctl: no service answered on " << path << " within " << timeout << " ms\n";
        return EXIT_NO_ANSWER;
    }
    const auto document = nlohmann::json::parse(*reply, nullptr, false);
    if (document.is_discarded()) {
        std::cerr << "histctl: the reply is not JSON: " << *reply << "\n";
        return EXIT_NOT_OK;
    }
    // The reply is printed whatever its status. With the replace handler, invalid UTF-8 would be
    // substituted instead of throwing as in the dump of the request.
    std::cout << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    const auto status = document.find("status");
    // find returns end() when the reply is not an object, so an array or a bare number exits with
    // 1, as does a missing status or one that is not exactly this string.
    return status != document.end() && *status == "STD_INF_OK" ? 0 : EXIT_NOT_OK;
}
