#include "graph/connection.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "core/block_pool.h"
#include "core/root_logger.h"
#include "graph/descriptor_guard.h"
#include "graph/ipc_client.h"
#include "lifecycle/threading.h"

namespace nuv::kelm {

namespace {
const std::string CLASS_NAME = "VerdanConnector";

// The object of the request that this thread is serving; the database calls carry names only.
thread_local const VerdanKELMObject* currentObject = nullptr;

class CurrentObjectScope {
public:
    explicit CurrentObjectScope(const VerdanKELMObject& object) { VerdanKelmFrontExtensionDatabase::SetCurrentObject(&object); }
    ~CurrentObjectScope() { VerdanKelmFrontExtensionDatabase::SetCurrentObject(nullptr); }
    CurrentObjectScope(const CurrentObjectScope&) = delete;
    CurrentObjectScope& operator=(const CurrentObjectScope&) = delete;
};

// Hands the logic the served request's object itself, not a copy of it and its payload; a bare
// object of that name when no request is being served.
template <typename Use>
auto WithObject(const std::string& name, Use&& use)
{
    if (currentObject != nullptr) {
        return use(*currentObject);
    }
    return use(VerdanKELMObject(name, ""));
}

// Deeper documents are refused: writing one into a log line recurses once per level.
constexpr int MAX_NESTING = 256;

struct Request {
    std::string operation;
    VerdanKELMObject object;
    VerdanKELMInvokeParameters parameters;
};

bool NestingWithin(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

bool ReadString(const nlohmann::json& document, const char* key, std::string& value)
{
    const auto it = document.find(key);
    if (it == document.end() || !it->is_string()) {
        return false;
    }
    value = it->get<std::string>();
    return true;
}

// An optional member that must be an object when present.
bool ReadOptionalObject(const nlohmann::json& document, const char* key, nlohmann::json& value)
{
    const auto it = document.find(key);
    if (it == document.end()) {
        value = nlohmann::json::object();
        return true;
    }
    if (!it->is_object()) {
        return false;
    }
    value = *it;
    return true;
}

std::optional<Request> ParseRequest(const std::vector<std::string_view>& frames, std::string& why)
{
    if (frames.size() != 1) {
        why = "a request is one frame, this one has " + std::to_string(frames.size());
        return std::nullopt;
    }
    const std::string_view text = frames[0];
    if (text.size() > ipc::MAX_REQUEST_SIZE) {
        why = "request of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
              std::to_string(ipc::MAX_REQUEST_SIZE);
        return std::nullopt;
    }
    if (!NestingWithin(text, MAX_NESTING)) {
        why = "request nests deeper than " + std::to_string(MAX_NESTING) + " levels";
        return std::nullopt;
    }
    nlohmann::json document;
    try {
        // The parser refuses text that is not UTF-8, in strings as anywhere else.
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // Not only syntax: a number beyond a double's range is an error of its own kind.
        why = std::string("request is not JSON: ") + error.what();
        return std::nullopt;
    }
    if (!document.is_object()) {
        why = "request is not a JSON object";
        return std::nullopt;
    }
    Request request;
    if (!ReadString(document, "operation", request.operation)) {
        why = "member \"operation\" is missing or not a string";
        return std::nullopt;
    }
    if (request.operation != "invoke" && request.operation != "read" && request.operation != "update") {
        // Quoted as JSON, so that control characters cannot break the log line.
        why = "unknown operation " + nlohmann::json(request.operation).dump();
        return std::nullopt;
    }
    const auto object = document.find("object");
    if (object == document.end() || !object->is_object()) {
        why = "member \"object\" is missing or not an object";
        return std::nullopt;
    }
    if (!ReadString(*object, "name", request.object.name)) {
        why = "member \"object.name\" is missing or not a string";
        return std::nullopt;
    }
    if (!ReadString(*object, "className", request.object.className)) {
        why = "member \"object.className\" is missing or not a string";
        return std::nullopt;
    }
    if (!ReadOptionalObject(*object, "payload", request.object.payload)) {
        why = "member \"object.payload\" is not an object";
        return std::nullopt;
    }
    if (!ReadOptionalObject(document, "parameters", request.parameters.payload)) {
        why = "member \"parameters\" is not an object";
        return std::nullopt;
    }
    return request;
}

using Serializer = nlohmann::detail::serializer<nlohmann::json>;

// The serializer's output, for what it writes itself (numbers, escaped strings).
class ReplyOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit ReplyOutput(ipc::ReplyText& text) : text(text) {}
    void write_character(char c) override { text.Append(c); }
    void write_characters(const char* bytes, std::size_t count) override { text.Append(bytes, count); }

private:
    ipc::ReplyText& text;
};

// Printable ASCII other than a quote or a backslash: text that the serializer would copy as it is,
// after checking and escaping it byte by byte. Keys and time stamps of an answer are all such.
bool Plain(const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

void WriteString(const std::string& value, Serializer& serializer, ipc::ReplyText& text)
{
    if (Plain(value)) {
        text.Append('"');
        text.Append(value);
        text.Append('"');
    } else {
        serializer.dump(nlohmann::json(value), false, false, 0);
    }
}

// The text of dump(), written while the document is taken apart: each element of an array and
// each member of an object is dropped once written, while its blocks are still in the cache; a
// large answer far outgrows the cache, and dropping it afterwards would fetch all of it again.
void DumpReleasing(nlohmann::json& value, Serializer& serializer, ipc::ReplyText& text)
{
    if (value.is_array() && !value.empty()) {
        auto& elements = value.get_ref<nlohmann::json::array_t&>();
        text.Append('[');
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i != 0) {
                text.Append(',');
            }
            DumpReleasing(elements[i], serializer, text);
            elements[i] = nullptr;
        }
        text.Append(']');
    } else if (value.is_object() && !value.empty()) {
        auto& members = value.get_ref<nlohmann::json::object_t&>();
        text.Append('{');
        for (auto member = members.begin(); member != members.end(); ++member) {
            if (member != members.begin()) {
                text.Append(',');
            }
            WriteString(member->first, serializer, text);
            text.Append(':');
            DumpReleasing(member->second, serializer, text);
            member->second = nullptr;
        }
        text.Append('}');
    } else if (value.is_string()) {
        WriteString(value.get_ref<const std::string&>(), serializer, text);
    } else {
        serializer.dump(value, false, false, 0);
    }
}

ipc::ReplyText DumpReleasing(nlohmann::json& document)
{
    ipc::ReplyText text;
    Serializer serializer(std::make_shared<ReplyOutput>(text), ' ', nlohmann::json::error_handler_t::strict);
    DumpReleasing(document, serializer, text);
    return text;
}

std::string ErrorReply(const std::string& status, const std::string& topic, const std::string& message)
{
    const nlohmann::json reply = {{"status", status}, {"exception", {{"topic", topic}, {"message", message}}}};
    // The message may quote bytes of the request; they must not stop the reply.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json Dispatch(VerdanKelmDatabase& database, const Request& request)
{
    const CurrentObjectScope scope(request.object);
    if (request.operation == "invoke") {
        return database.InvokeService(request.object.name, request.parameters, 0).TakeJson();
    }
    const VerdanKELMStatus status = request.operation == "read"
                                        ? database.GetObject(request.object.name, VerdanKELMQueryParameters{})
                                        : database.UpdateObject(request.object.name, request.object, 0);
    return {{"status", status.Text()}};
}

// Whatever goes wrong while a request is decoded makes it a bad request, never a failure of the
// server.
std::optional<Request> Decode(const std::vector<std::string_view>& frames, std::string& why)
{
    try {
        return ParseRequest(frames, why);
    } catch (const std::exception& error) {
        why = std::string("request cannot be decoded: ") + error.what();
    } catch (...) {
        why = "request cannot be decoded";
    }
    return std::nullopt;
}

}  // namespace

namespace ipc {

namespace {
// Replies up to this size stay in the heap, whose blocks the next small reply reuses.
constexpr std::size_t HEAP_REPLY_SIZE = 64 * 1024;
constexpr std::size_t FIRST_REPLY_CAPACITY = 1024;

// The pages of the last large reply, kept for the next one until the server is idle: touching a
// large reply's pages for the first time costs more than writing it. The mapping's size is kept
// in its first bytes.
std::atomic<char*> spareReply{nullptr};

void KeepOrUnmap(char* mapping, std::size_t size) noexcept
{
    std::memcpy(mapping, &size, sizeof size);
    char* expected = nullptr;
    if (!spareReply.compare_exchange_strong(expected, mapping)) {
        ::munmap(mapping, size);
    }
}

char* TakeSpare(std::size_t& size) noexcept
{
    char* spare = spareReply.exchange(nullptr);
    if (spare != nullptr) {
        std::memcpy(&size, spare, sizeof size);
    }
    return spare;
}
}  // namespace

void DropSpareReply() noexcept
{
    std::size_t size = 0;
    if (char* spare = TakeSpare(size)) {
        ::munmap(spare, size);
    }
}

ReplyText::ReplyText(std::string_view text)
{
    Append(text);
}

ReplyText::ReplyText(ReplyText&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)), mapped(std::exchange(other.mapped, false))
{
}

ReplyText& ReplyText::operator=(ReplyText&& other) noexcept
{
    if (this != &other) {
        Free();
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        capacity = std::exchange(other.capacity, 0);
        mapped = std::exchange(other.mapped, false);
    }
    return *this;
}

ReplyText::~ReplyText()
{
    Free();
}

void ReplyText::Free() noexcept
{
    if (mapped) {
        KeepOrUnmap(data, capacity);
    } else {
        std::free(data);
    }
    data = nullptr;
    size = capacity = 0;
    mapped = false;
}

void ReplyText::Append(const char* bytes, std::size_t count)
{
    if (count > capacity - size) {
        Grow(size + count);
    }
    if (count != 0) {
        std::memcpy(data + size, bytes, count);
        size += count;
    }
}

void ReplyText::Grow(std::size_t needed)
{
    if (needed < size) {
        throw std::length_error("reply too long");
    }
    std::size_t wanted = std::max({needed, capacity * 2, FIRST_REPLY_CAPACITY});
    if (wanted <= HEAP_REPLY_SIZE) {
        char* grown = static_cast<char*>(std::realloc(data, wanted));
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        data = grown;
        capacity = wanted;
        return;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    wanted = (wanted + page - 1) / page * page;
    void* grown = nullptr;
    if (mapped) {
        grown = ::mremap(data, capacity, wanted, MREMAP_MAYMOVE);
    } else {
        std::size_t spareSize = 0;
        char* spare = TakeSpare(spareSize);
        if (spare == nullptr) {
            grown = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        } else if (spareSize >= wanted) {
            grown = spare;
            wanted = spareSize;
        } else {
            grown = ::mremap(spare, spareSize, wanted, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) {
                ::munmap(spare, spareSize);
            }
        }
    }
    if (grown == MAP_FAILED) {
        throw std::bad_alloc();
    }
    if (!mapped) {
        if (size != 0) {
            std::memcpy(grown, data, size);
        }
        std::free(data);
        mapped = true;
    }
    data = static_cast<char*>(grown);
    capacity = wanted;
}

ReplyText AnswerRequest(VerdanKelmDatabase& database, const std::vector<std::string_view>& frames)
{
    std::string why;
    const auto request = Decode(frames, why);
    if (!request) {
        NUVL_LOG(6, "[%lu][%s] %s: Bad request: %s", "Serve", why.c_str());
        return ReplyText(ErrorReply(VerdanKELMStatus::STD_ERR_BAD_REQUEST, "request", why));
    }
    std::string what;
    try {
        nlohmann::json answered = Dispatch(database, *request);
        return DumpReleasing(answered);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
        what = "unknown exception";
    }
    NUVL_LOG(3, "[%lu][%s] %s: Request failed: %s", "Serve", what.c_str());
    return ReplyText(ErrorReply(VerdanKELMStatus::STD_ERR_INTERNAL_ERROR, "", what));
}

}  // namespace ipc

VerdanKelmGraphService::VerdanKelmGraphService(VerdanConnectionSettings first, VerdanConnectionSettings second)
    : first(first), second(second)
{
}

VerdanKelmFrontExtensionDatabase::VerdanKelmFrontExtensionDatabase(std::shared_ptr<VerdanKelmGraphService> graphService,
                                                                   VerdanKelmExtensionLogic& logic)
    : graph(std::move(graphService)), logic(&logic)
{
}

VerdanKELMStatus VerdanKelmFrontExtensionDatabase::GetObject(const std::string& name,
                                                             const VerdanKELMQueryParameters& /*parameters*/,
                                                             int /*limit*/)
{
    return WithObject(name, [this](const VerdanKELMObject& object) { return logic->OnRead(object); });
}

VerdanKELMStatus VerdanKelmFrontExtensionDatabase::UpdateObject(const std::string& /*name*/,
                                                                const VerdanKELMObject& object, int /*flags*/)
{
    return logic->OnUpdate(object);
}

VerdanKELMServiceResult VerdanKelmFrontExtensionDatabase::InvokeService(const std::string& name,
                                                                        const VerdanKELMInvokeParameters& parameters,
                                                                        int /*flags*/)
{
    return WithObject(name, [this, &parameters](const VerdanKELMObject& object) {
        return logic->OnInvoke(object, parameters);
    });
}

void VerdanKelmFrontExtensionDatabase::SetCurrentObject(const VerdanKELMObject* object)
{
    currentObject = object;
}

namespace VerdanExtension {

Services::Services(VerdanConnectionSettings first, VerdanConnectionSettings second, VerdanKelmExtensionLogic& logic)
    : graphService(std::make_shared<VerdanKelmGraphService>(first, second)), frontExtensionDatabase(graphService, logic)
{
}

VerdanKELMStatus Services::GetObject(const std::string& name, const VerdanKELMQueryParameters& parameters)
{
    return frontExtensionDatabase.GetObject(name, parameters, 2000);
}

VerdanKELMStatus Services::UpdateObject(const std::string& name, const VerdanKELMObject& object, int flags)
{
    return frontExtensionDatabase.UpdateObject(name, object, flags);
}

VerdanKELMServiceResult Services::InvokeService(const std::string& name, const VerdanKELMInvokeParameters& parameters,
                                                int flags)
{
    return frontExtensionDatabase.InvokeService(name, parameters, flags);
}

}  // namespace VerdanExtension

namespace {

// After a reply that needed pages of its own, the memory the answer used goes back to the system
// once the server has been idle for TRIM_WHEN_IDLE: queries that follow each other reuse it, and a
// quiet service does not keep the pages of its largest answer for the rest of the run.
constexpr int TRIM_WHEN_IDLE_MS = 500;
// What may wait for one client. A client that does not read holds this many replies besides the
// one being written, and later ones are dropped; a client that sends faster than it is served
// waits, as ZeroMQ stops reading its connection.
constexpr int REPLIES_QUEUED_PER_CLIENT = 1;
constexpr int REQUESTS_QUEUED_PER_CLIENT = 1;
constexpr mode_t DIRECTORY_MODE = 0750;
constexpr mode_t SOCKET_MODE = 0660;

// Replies in pages of their own that ZeroMQ has not released yet: a slow reader's reply outlives
// the idle trim that follows it, and the pages it leaves must still go back once it is released.
std::atomic<int> largeRepliesHeld{0};

void ReleaseReply(void* /*data*/, void* hint)
{
    auto* reply = static_cast<ipc::ReplyText*>(hint);
    const bool large = reply->Mapped();
    delete reply;
    if (large) {
        --largeRepliesHeld;
    }
}

void GiveMemoryBack()
{
    ipc::DropSpareReply();
    nuvl::Memory::GiveBackFreePages();
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// Creates the missing folders of directory: each is made for its owner only and then given its
// mode, so that none is ever open wider, whatever the umask.
bool MakeDirectories(const std::filesystem::path& directory, std::string& why)
{
    std::filesystem::path partial;
    for (const auto& part : directory) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            why = "cannot create " + partial.string() + ": " + std::strerror(errno);
            return false;
        }
        const int fd = ::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        const bool set = fd >= 0 && ::fchmod(fd, DIRECTORY_MODE) == 0 && ::fstat(fd, &info) == 0 &&
                         (info.st_mode & 07777) == DIRECTORY_MODE;
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!set) {
            why = "cannot set the mode of " + partial.string() + ": " + std::strerror(error);
            return false;
        }
    }
    return true;
}

// A listening socket at path whose file is never open wider than SOCKET_MODE. Binding makes the
// file with the socket's own mode less the umask, so that mode is set before the bind (changing
// the umask instead would change it for every thread of the process); the exact mode is set after.
int Listen(const std::string& path, std::string& why)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        why = "path too long for a socket: " + path;
        return -1;
    }
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("cannot make a socket: ") + std::strerror(errno);
        return -1;
    }
    // The lock is held: a file left at the path is a dead server's.
    ::unlink(path.c_str());
    struct stat info {};
    const bool listening = ::fchmod(fd, SOCKET_MODE) == 0 &&
                           ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                           ::chmod(path.c_str(), SOCKET_MODE) == 0 && ::lstat(path.c_str(), &info) == 0 &&
                           S_ISSOCK(info.st_mode) && (info.st_mode & 07777) == SOCKET_MODE &&
                           ::listen(fd, SOMAXCONN) == 0;
    if (!listening) {
        why = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

struct VerdanConnector::Impl {
    zmq::context_t context{1};
    zmq::socket_t socket{context, zmq::socket_type::rep};
    std::string socketPath;
    int lockFd = -1;
    int wakeFd = -1;
    bool guarded = false;
    std::thread thread;

    ~Impl()
    {
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
        if (guarded) {
            // Connections closed with the socket are not dropped ones.
            ipc::ReleaseListener();
        }
        socket.close();
        if (lockFd >= 0) {
            // Our socket file goes before the lock that marks it as live.
            ::unlink(socketPath.c_str());
            ::close(lockFd);
        }
    }

    void Serve(VerdanKelmDatabase& database);
};

void VerdanConnector::Impl::Serve(VerdanKelmDatabase& database)
{
    zmq_pollitem_t items[2] = {{socket.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd, ZMQ_POLLIN, 0}};
    bool trimDue = false;
    while (true) {
        const int ready = zmq_poll(items, 2, trimDue ? TRIM_WHEN_IDLE_MS : -1);
        if (ready < 0) {
            if (zmq_errno() == EINTR) {
                continue;
            }
            throw zmq::error_t();
        }
        if (ready == 0) {
            // Read first: a reply released during the trim leaves pages that the trim may miss.
            const bool stillHeld = largeRepliesHeld.load() > 0;
            GiveMemoryBack();
            trimDue = stillHeld;
            continue;
        }
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            return;
        }
        if ((items[0].revents & ZMQ_POLLIN) == 0) {
            continue;
        }
        std::vector<zmq::message_t> parts;
        do {
            zmq::message_t part;
            if (!socket.recv(part, zmq::recv_flags::dontwait)) {
                break;
            }
            parts.push_back(std::move(part));
        } while (parts.back().more());
        if (parts.empty()) {
            continue;
        }
        std::vector<std::string_view> frames;
        for (const auto& part : parts) {
            frames.emplace_back(static_cast<const char*>(part.data()), part.size());
        }
        // The answer's small blocks come from the pool, which keeps them between answers.
        auto reply = std::make_unique<ipc::ReplyText>();
        {
            const nuvl::Memory::BlockPoolScope pooled;
            *reply = ipc::AnswerRequest(database, frames);
        }
        frames.clear();
        parts.clear();
        if (reply->Mapped()) {
            ++largeRepliesHeld;
            trimDue = true;
        }
        // The message takes the text over instead of copying it; a large answer is held once.
        const std::string_view text = reply->Text();
        zmq::message_t message(const_cast<char*>(text.data()), text.size(), ReleaseReply, reply.get());
        reply.release();
        // Never waits: a reply for a client whose queue is full is dropped.
        socket.send(message, zmq::send_flags::none);
    }
}

VerdanConnector::VerdanConnector(VerdanKelmDatabase& database) : database(database) {}

VerdanConnector::~VerdanConnector()
{
    Stop();
}

StatusCode VerdanConnector::ConnectToHead(std::string module, std::string extension, ipc::ServerType /*type*/)
{
    if (impl) {
        NUVL_LOG(3, "[%lu][%s] %s: Already serving on %s", "ConnectToHead", impl->socketPath.c_str());
        return Code::BIND_FAILED;
    }
    // Each client holds a descriptor: take all that the process may have.
    ipc::RaiseDescriptorLimit();
#ifdef __GLIBC__
    // An answer is many small blocks built and freed within one request. Left to itself, the
    // allocator gives the freed pages back after each answer and faults them in again for the next;
    // the server gives them back itself once idle. One arena: the trim gives back only the main
    // arena's free top, and the threads made from here on do not get arenas of their own.
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
#endif
    auto server = std::make_unique<Impl>();
    server->socketPath = ipc::SocketPath(module, extension);
    const std::filesystem::path path(server->socketPath);
    std::string why;
    if (!MakeDirectories(path.parent_path(), why)) {
        NUVL_LOG(3, "[%lu][%s] %s: %s", "ConnectToHead", why.c_str());
        return Code::BIND_FAILED;
    }
    // The lock marks a live server: binding would silently take the socket file from it. A dead
    // server's lock is gone with its process, so its stale socket file may be replaced.
    const std::string lockPath = server->socketPath + ".lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (lockFd < 0) {
        NUVL_LOG(3, "[%lu][%s] %s: Cannot open %s: %s", "ConnectToHead", lockPath.c_str(), std::strerror(errno));
        return Code::BIND_FAILED;
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        NUVL_LOG(3, "[%lu][%s] %s: %s is served by another process", "ConnectToHead", server->socketPath.c_str());
        ::close(lockFd);
        return Code::BIND_FAILED;
    }
    server->lockFd = lockFd;
    const int listener = Listen(server->socketPath, why);
    if (listener < 0) {
        NUVL_LOG(3, "[%lu][%s] %s: %s", "ConnectToHead", why.c_str());
        return Code::BIND_FAILED;
    }
    ipc::GuardListener(listener);
    server->guarded = true;
    try {
        // A reply sent just before Stop still gets out; a peer that does not read delays Stop
        // by this much at most.
        server->socket.set(zmq::sockopt::linger, 500);
        server->socket.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(ipc::MAX_FRAME_SIZE));
        server->socket.set(zmq::sockopt::sndhwm, REPLIES_QUEUED_PER_CLIENT);
        server->socket.set(zmq::sockopt::rcvhwm, REQUESTS_QUEUED_PER_CLIENT);
        // ZeroMQ serves the socket made above instead of making its own, and closes it.
        server->socket.set(zmq::sockopt::use_fd, listener);
        server->socket.bind("ipc://" + server->socketPath);
    } catch (const zmq::error_t& bindError) {
        NUVL_LOG(3, "[%lu][%s] %s: Cannot bind %s: %s", "ConnectToHead", server->socketPath.c_str(), bindError.what());
        ::close(listener);
        return Code::BIND_FAILED;
    }
    server->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->wakeFd < 0) {
        return Code::THREAD_START_FAILED;
    }
    Impl* running = server.get();
    try {
        server->thread = std::thread([this, running] {
            try {
                running->Serve(database);
            } catch (const std::exception& failure) {
                NUVL_LOG(3, "[%lu][%s] %s: Server thread failed: %s", "Serve", failure.what());
                if (auto* monitor = nuvl::Threading::CurrentMonitor()) {
                    monitor->ReportFailure(CLASS_NAME, Code::INTERNAL_FAILURE);
                }
            }
        });
    } catch (const std::system_error& startError) {
        NUVL_LOG(3, "[%lu][%s] %s: Cannot start the server thread: %s", "ConnectToHead", startError.what());
        return Code::THREAD_START_FAILED;
    }
    impl = std::move(server);
    return Code::OK;
}

void VerdanConnector::Stop()
{
    if (!impl) {
        return;
    }
    const std::uint64_t one = 1;
    if (::write(impl->wakeFd, &one, sizeof one) < 0) {
        NUVL_LOG(3, "[%lu][%s] %s: Cannot wake the server thread: %s", "Stop", std::strerror(errno));
    }
    if (impl->thread.joinable()) {
        impl->thread.join();
    }
    impl.reset();
}

}  // namespace nuv::kelm
