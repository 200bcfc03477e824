/*
 * Plain carriers of a request's data on its way to the extension logic, with public fields and
 * with payloads that are an empty JSON object, not null, when none is given.
 */
#pragma once
// What a request carries: the graph object and the invocation's parameters.
#include <nlohmann/json.hpp>

#include <string>

namespace nuv::kelm {

class VerdanKELMObject {
public:
    VerdanKELMObject() = default;
    VerdanKELMObject(std::string name, std::string className, nlohmann::json payload = nlohmann::json::object())
        : name(std::move(name)), className(std::move(className)), payload(std::move(payload)) {}
    virtual ~VerdanKELMObject() = default;
    // Declaring the copies and the destructor leaves the class without move operations, so
    // std::move on an object still copies its whole payload; hand it on by reference to avoid
    // that.
    VerdanKELMObject(const VerdanKELMObject&) = default;
    VerdanKELMObject& operator=(const VerdanKELMObject&) = default;

    std::string GetName() const { return name; }
    std::string GetClassName() const { return className; }

    std::string name;
    std::string className;
    nlohmann::json payload = nlohmann::json::object();
};

class VerdanKELMInvokeParameters {
public:
    VerdanKELMInvokeParameters() = default;
    // A null given here stays null; the empty object comes only from the default constructor.
    explicit VerdanKELMInvokeParameters(nlohmann::json payload) : payload(std::move(payload)) {}
    virtual ~VerdanKELMInvokeParameters() = default;
    VerdanKELMInvokeParameters(const VerdanKELMInvokeParameters&) = default;
    VerdanKELMInvokeParameters& operator=(const VerdanKELMInvokeParameters&) = default;

    nlohmann::json payload = nlohmann::json::object();
};

class VerdanKELMQueryParameters {
public:
    virtual ~VerdanKELMQueryParameters() = default;
};

}  // namespace nuv::kelm
