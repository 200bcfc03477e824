/*
 * Declares the class that stands between the extension's requests and the services. It owns none
 * of the services: a call is either answered on the spot or passed to one of the three objects
 * supplied at construction.
 */
#pragma once
#include "app/auto_diagnostic.h"
#include "graph/extension_logic.h"
#include "services/list/handler.h"
#include "services/query/handler.h"

namespace nuvl::VerdanExtensionHistorization::VerdanExtension {

// The extension logic: answers reads and updates, dispatches invocations to the services.
class Handler : public nuv::kelm::VerdanKelmExtensionLogic {
public:
    Handler(AutoDiagnostic::Service& autoDiagnosticService, VerdanService::Query::Handler& queryHandler,
            VerdanService::ListHistorizedEntities::Handler& listingHandler);

    nuv::kelm::VerdanKELMStatus OnRead(const nuv::kelm::VerdanKELMObject& object) override;
    nuv::kelm::VerdanKELMStatus OnUpdate(const nuv::kelm::VerdanKELMObject& object) override;
    // Tests the object's name, then its class; the answer is that of the chosen service, or an
    // unsupported-service status when none fits.
    nuv::kelm::VerdanKELMServiceResult OnInvoke(const nuv::kelm::VerdanKELMObject& object,
                                                const nuv::kelm::VerdanKELMInvokeParameters& parameters) override;

private:
    // Not owned: these three must outlive the handler.
    AutoDiagnostic::Service& autoDiagnosticService;
    VerdanService::Query::Handler& queryHandler;
    VerdanService::ListHistorizedEntities::Handler& listingHandler;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanExtension
