/*
 * Declares the chain that a request passes through: the connector calls the VerdanKelmDatabase
 * interface, Services implements it by forwarding to its front database, and that one calls the
 * extension logic. Settings are copied by value, while Services and the graph inside the front
 * database share ownership of one graph service. The logic is only referred to, so whoever creates
 * Services must keep it alive for as long as requests can arrive.
 */
#pragma once
// The extension's presence in the graph: settings, graph service, the front database that hands
// requests to the extension logic, and the services object that the connector serves.
#include <memory>
#include <set>
#include <string>

#include "core/status.h"
#include "graph/extension_logic.h"
#include "graph/kelm_object.h"
#include "graph/service_result.h"

namespace nuv::kelm {

// Wraps one number that has no setter: it changes only when another settings object is assigned.
// Passing it by value, as the constructors below do, copies just this part of a derived object.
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
    // Takes no object: a caller that has one announces it with SetCurrentObject first, or the
    // front database can give the logic only a bare object with this name.
    virtual VerdanKELMStatus GetObject(const std::string& name, const VerdanKELMQueryParameters& parameters) = 0;
    virtual VerdanKELMStatus UpdateObject(const std::string& name, const VerdanKELMObject& object, int flags) = 0;
    virtual VerdanKELMServiceResult InvokeService(const std::string& name, const VerdanKELMInvokeParameters& parameters,
                                                  int flags) = 0;
};

// Keeps its own copies of both settings, so the caller's objects may go once it is built.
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
// Holds a share of the graph service, so the service lives at least as long as the graph.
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
    // Uses the object passed in and not the thread's current one, so it does not depend on
    // SetCurrentObject.
    VerdanKELMStatus UpdateObject(const std::string& name, const VerdanKELMObject& object, int flags);
    VerdanKELMServiceResult InvokeService(const std::string& name, const VerdanKELMInvokeParameters& parameters,
                                          int flags);

    // The object that the connector is serving on this thread.
    static void SetCurrentObject(const VerdanKELMObject* object);

private:
    nuvl::InternalVerdanGraph graph;
    // Not owned: it must stay valid for every call that reaches this database.
    VerdanKelmExtensionLogic* logic;
    std::set<std::string> subscriptions;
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
    // Declared before the front database because members are built in this order, and the front
    // database's constructor is given this pointer.
    std::shared_ptr<VerdanKelmGraphService> graphService;
    VerdanKelmFrontExtensionDatabase frontExtensionDatabase;
};

}  // namespace VerdanExtension

}  // namespace nuv::kelm
