#pragma once
// Reads the top-level members of a data query's parameter document.
#include <set>
#include <string>

#include "core/status.h"
#include "graph/kelm_object.h"

namespace nuvl::VerdanExtensionHistorization::VerdanService::Query {

class ParametersParser {
public:
    // 0, 42 (not a list of strings), 44 (empty list), 28 (first invalid id in sorted order).
    static nuv::kelm::StatusCode ParseMeasurementsElement(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                          std::set<std::string>& measurementIds);
    // 0, 42 (absent), 28 (not a string, or empty when allowEmpty is false).
    static nuv::kelm::StatusCode ParseStringElement(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                    const std::string& key, bool allowEmpty, std::string& value);
    // Start date, end date, time zone in that order, none of them empty; the first failure ends it.
    static nuv::kelm::StatusCode ParseDateElements(const nuv::kelm::VerdanKELMInvokeParameters& parameters,
                                                   std::string& startDate, std::string& endDate,
                                                   std::string& timeZone);
};

}  // namespace nuvl::VerdanExtensionHistorization::VerdanService::Query
