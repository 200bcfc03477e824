/*
 * Declares the object through which the two data queries are invoked. The OnInvoke methods bundle
 * status and return value into one service result, whereas the Handle methods return the status
 * and fill a return value supplied by the caller, so they need no invocation object. Between calls
 * the class keeps nothing but its database reference.
 */
#pragma once
#include "graph/kelm_object.h"
#include "graph/service_result.h"
#include "timeseries/rrd_database.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

// Entry of the two data-query services.
class Handler {
public:
    explicit Handler(nuvl::TimeSeriesDatabase::Rrd::Database& database);
    virtual ~Handler() = default;

    nuv::kelm::VerdanKELMServiceResult OnInvokeContinuousDataQueryService(
        const nuv::kelm::VerdanKELMObject& object, const nuv::kelm::VerdanKELMInvokeParameters& parameters);
    nuv::kelm::VerdanKELMServiceResult OnInvokeIntegratedDataQueryService(
        const nuv::kelm::VerdanKELMObject& object, const nuv::kelm::VerdanKELMInvokeParameters& parameters);

    nuv::kelm::VerdanKELMStatus HandleContinuousDataQuery(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                         nuv::kelm::VerdanKELMReturn& returnValue);
    nuv::kelm::VerdanKELMStatus HandleIntegratedDataQuery(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                         nuv::kelm::VerdanKELMReturn& returnValue);

private:
    // Not owned: the database has to outlive the handler.
    nuvl::TimeSeriesDatabase::Rrd::Database& database;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
