#include "services/query/handler.h"

// Placeholder until the data queries land: every query is answered with the default result.
namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

Handler::Handler(nuvl::TimeSeriesDatabase::Rrd::Database& database) : database(database) {}

nuv::kelm::VerdanKELMServiceResult Handler::OnInvokeContinuousDataQueryService(
    const nuv::kelm::VerdanKELMObject&, const nuv::kelm::VerdanKELMInvokeParameters&)
{
    return {};
}

nuv::kelm::VerdanKELMServiceResult Handler::OnInvokeIntegratedDataQueryService(
    const nuv::kelm::VerdanKELMObject&, const nuv::kelm::VerdanKELMInvokeParameters&)
{
    return {};
}

nuv::kelm::VerdanKELMStatus Handler::HandleContinuousDataQuery(const nuv::kelm::VerdanKELMInvokeParameters&,
                                                              nuv::kelm::VerdanKELMReturn&)
{
    return nuv::kelm::VerdanKELMStatus(nuv::kelm::VerdanKELMStatus::STD_ERR_INTERNAL_ERROR);
}

nuv::kelm::VerdanKELMStatus Handler::HandleIntegratedDataQuery(const nuv::kelm::VerdanKELMInvokeParameters&,
                                                              nuv::kelm::VerdanKELMReturn&)
{
    return nuv::kelm::VerdanKELMStatus(nuv::kelm::VerdanKELMStatus::STD_ERR_INTERNAL_ERROR);
}

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
