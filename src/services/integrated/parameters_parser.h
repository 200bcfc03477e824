/*
 * Declares the parser that takes an integrated query's text fields out of the invoke payload,
 * ahead of ParametersBuilder.
 */
#pragma once
#include <set>
#include <string>

#include "core/status.h"
#include "graph/kelm_object.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery {

// Keeps no state between calls. After an error some outputs may already be filled, so use them
// only on OK.
class ParametersParser {
public:
    virtual ~ParametersParser() {}

    // Reads "measurement_id", "start_date", "end_date", "time_zone", then "interval" (which may
    // be empty); 0, 42, 44 or 28.
    virtual nuv::kelm::StatusCode ParseInvokeParameters(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                        std::string& startDate, std::string& endDate,
                                                        std::string& timeZone, std::string& interval,
                                                        std::set<std::string>& measurementIds);
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::IntegratedDataQuery
