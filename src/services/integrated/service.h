/*
 * Declares the service that joins parser, builder and query service for one integrated query, with
 * the build and the execution as separate calls.
 */
#pragma once
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "graph/kelm_object.h"
#include "services/integrated/parameters.h"
#include "services/integrated/parameters_builder.h"
#include "services/integrated/parameters_parser.h"
#include "services/query/service.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery {

// Runs one integrated query on per-request objects that the caller owns.
class Service {
public:
    // The pointers are stored unchecked and are not deleted here, so they must be non-null and
    // outlive this object.
    Service(ParametersParser* parametersParser, ParametersBuilder* parametersBuilder, Query::Service* queryService);
    virtual ~Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    nuv::kelm::StatusCode BuildParameters(const nuv::kelm::VerdanKELMInvokeParameters& invokeParameters,
                                          Parameters& parameters);
    // Appends through the query service; results is not cleared first.
    nuv::kelm::StatusCode ExecuteQueries(const Parameters& parameters, std::vector<nlohmann::json>& results);

private:
    ParametersParser* parametersParser;
    ParametersBuilder* parametersBuilder;
    Query::Service* queryService;
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery
