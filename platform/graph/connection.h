#pragma once
// The extension's presence in the graph: settings, graph service, the front database that hands
// requests to the extension logic, the services object, and the connector's IPC server.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "graph/extension_logic.h"
#include "graph/kelm_object.h"
#include "graph/service_result.h"

namespace nuv::kelm {

class VerdanConnectionSettings {
public:
    explicit VerdanConnectionSettings(std::int32_t value) : value(value) {}
    virtual ~VerdanConnectionSettings() = default;
    VerdanConnectionSettings(const VerdanConnectionSettings&) = default;
    VerdanConnectionSettings& operator=(const VerdanConnectionSettings&) = default;
    std::int32_t Value() const { return value; }

private:
    std::int32_t value;
};

// What the connector delivers requests to.
class VerdanKelmDatabase {
public:
    virtual ~VerdanKelmDatabase() = default;
    virtual VerdanKELMStatus GetObject(const std::string& name, const VerdanKELMQueryParameters& parameters) = 0;
    virtual VerdanKELMStatus UpdateObject(const std::string& name, const VerdanKELMObject& object, int flags) = 0;
    virtual VerdanKELMServiceResult InvokeService(const std::string& name, const VerdanKELMInvokeParameters& parameters,
                                                  int flags) = 0;
};

class VerdanKelmGraphService {
public:
    VerdanKelmGraphService(VerdanConnectionSettings first, VerdanConnectionSettings second);
    virtual ~VerdanKelmGraphService() = default;

private:
    VerdanConnectionSettings first;
    VerdanConnectionSettings second;
};

class VerdanKelmGraph {
public:
    virtual ~VerdanKelmGraph() = default;
};

}  // namespace nuv::kelm

namespace nuvl {
class ChainedVerdanGraph : public nuv::kelm::VerdanKelmGraph {};
class InternalVerdanGraph : public ChainedVerdanGraph {
public:
    explicit InternalVerdanGraph(std::shared_ptr<nuv::kelm::VerdanKelmGraphService> graphService)
        : graphService(std::move(graphService)) {}

private:
    std::shared_ptr<nuv::kelm::VerdanKelmGraphService> graphService;
};
}  // namespace nuvl

namespace nuv::kelm {

class VerdanKelmFrontExtensionDatabase {
public:
    VerdanKelmFrontExtensionDatabase(std::shared_ptr<VerdanKelmGraphService> graphService,
                                     VerdanKelmExtensionLogic& logic);
    virtual ~VerdanKelmFrontExtensionDatabase() = default;

    // The request's object travels with it: the name selects nothing here.
    VerdanKELMStatus GetObject(const std::string& name, const VerdanKELMQueryParameters& parameters, int limit);
    VerdanKELMStatus UpdateObject(const std::string& name, const VerdanKELMObject& object, int flags);
    VerdanKELMServiceResult InvokeService(const std::string& name, const VerdanKELMInvokeParameters& parameters,
                                          int flags);

    // The object that the connector is serving on this thread.
    static void SetCurrentObject(const VerdanKELMObject* object);

private:
    nuvl::InternalVerdanGraph graph;
    VerdanKelmExtensionLogic* logic;
    std::set<std::string> subscriptions;
    int state = 0;
};

class VerdanKelmExtensionDataManagerService {
public:
    explicit VerdanKelmExtensionDataManagerService(VerdanConnectionSettings settings) : settings(settings) {}
    virtual ~VerdanKelmExtensionDataManagerService() = default;

private:
    VerdanConnectionSettings settings;
};

namespace VerdanExtension {

class Services : public VerdanKelmDatabase {
public:
    Services(VerdanConnectionSettings first, VerdanConnectionSettings second, VerdanKelmExtensionLogic& logic);
    VerdanKELMStatus GetObject(const std::string& name, const VerdanKELMQueryParameters& parameters) override;
    VerdanKELMStatus UpdateObject(const std::string& name, const VerdanKELMObject& object, int flags) override;
    VerdanKELMServiceResult InvokeService(const std::string& name, const VerdanKELMInvokeParameters& parameters,
                                          int flags) override;

private:
    std::shared_ptr<VerdanKelmGraphService> graphService;
    VerdanKelmFrontExtensionDatabase frontExtensionDatabase;
};

}  // namespace VerdanExtension

namespace ipc {
enum ServerType : std::int32_t { ZMQ = 0 };

// The text of a reply. Beyond a small size it lives in pages of its own, which grow by remapping
// instead of by copying: a large answer's text is never held twice while it is written, and its
// pages go back to the system as soon as it is dropped.
class ReplyText {
public:
    ReplyText() = default;
    explicit ReplyText(std::string_view text);
    ReplyText(ReplyText&& other) noexcept;
    ReplyText& operator=(ReplyText&& other) noexcept;
    ReplyText(const ReplyText&) = delete;
    ReplyText& operator=(const ReplyText&) = delete;
    ~ReplyText();

    void Append(char c)
    {
        if (size == capacity) {
            Grow(size + 1);
        }
        data[size++] = c;
    }
    void Append(const char* bytes, std::size_t count);
    void Append(std::string_view text) { Append(text.data(), text.size()); }
    std::string_view Text() const { return {data, size}; }
    // Whether the text lives in pages of its own, which it leaves to the next large reply.
    bool Mapped() const { return mapped; }

private:
    void Grow(std::size_t needed);
    void Free() noexcept;

    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    bool mapped = false;
};

// Unmaps the pages kept from the last large reply for the next one.
void DropSpareReply() noexcept;

// The reply that the server sends to a request of these frames: the request is decoded, handed to
// the database and its answer written. A request that cannot be decoded, whatever the reason, is
// answered STD_ERR_BAD_REQUEST; an exception while it is served, STD_ERR_INTERNAL_ERROR.
ReplyText AnswerRequest(VerdanKelmDatabase& database, const std::vector<std::string_view>& frames);
}  // namespace ipc

// Binds ipc://$NUVL_ROOT/run/nuvl/<module>/<extension>.ipc and serves requests on its own thread,
// which the process's thread monitor watches.
class VerdanConnector {
public:
    explicit VerdanConnector(VerdanKelmDatabase& database);
    virtual ~VerdanConnector();
    VerdanConnector(const VerdanConnector&) = delete;
    VerdanConnector& operator=(const VerdanConnector&) = delete;

    StatusCode ConnectToHead(std::string module, std::string extension, ipc::ServerType type);
    // Ends the server thread and returns once it has ended; harmless when never started or twice.
    void Stop();

private:
    struct Impl;
    VerdanKelmDatabase& database;
    std::unique_ptr<Impl> impl;
};

}  // namespace nuv::kelm
