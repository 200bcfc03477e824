/*
 * Turns the connector's database calls into calls on the extension logic. Services passes each
 * call to its front database, which hands the logic the object of the request being served,
 * whatever the name says. For reads and invocations that object comes through a thread-local
 * pointer, which must be set before the call and cleared before the object goes away. Updates
 * receive their object as an argument instead.
 */
#include "graph/graph_services.h"

#include <utility>

namespace nuv::kelm {

namespace {

// The object of the request that this thread is serving; the database calls carry names only.
thread_local const VerdanKELMObject* currentObject = nullptr;

// Hands the logic the served request's object itself, not a copy of it and its payload; a bare
// object of that name when no request is being served.
template <typename Use>
auto WithObject(const std::string& name, Use&& use)
{
    // Both branches must give the same type, since auto deduces one for the function. The
    // temporary below lives only until use returns, so a result must not refer into the object.
    if (currentObject != nullptr) {
        return use(*currentObject);
    }
    return use(VerdanKELMObject(name, ""));
}

}  // namespace

VerdanKelmGraphService::VerdanKelmGraphService(VerdanConnectionSettings first, VerdanConnectionSettings second)
    : first(first), second(second)
{
}

// The service moves on into the graph, which shares its ownership; of the logic only the address
// is kept, so it must outlive this database.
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
    // Capturing parameters by reference is enough because the lambda runs before this call
    // returns.
    return WithObject(name, [this, &parameters](const VerdanKELMObject& object) {
        return logic->OnInvoke(object, parameters);
    });
}

void VerdanKelmFrontExtensionDatabase::SetCurrentObject(const VerdanKELMObject* object)
{
    // Stores the address alone, for the calling thread alone; null puts WithObject back to bare
    // objects.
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

}  // namespace nuv::kelm
