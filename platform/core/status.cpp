/*
 * Translates numeric status codes into three outward forms: the status string that a reply
 * carries, a readable name for logs and a process exit code. A status holds only a pointer to its
 * string, so the strings defined here must outlive each status that refers to them. A code without
 * a case of its own reads as an internal error in replies and as UNKNOWN in logs.
 */
#include "core/status.h"

namespace nuv::kelm {

// Built during start-up. Constants of other source files may be built earlier: they can take the
// address of these strings, but must not read the text yet.
const std::string VerdanKELMStatus::STD_INF_OK = "STD_INF_OK";
const std::string VerdanKELMStatus::STD_ERR_INTERNAL_ERROR = "STD_ERR_INTERNAL_ERROR";
const std::string VerdanKELMStatus::STD_ERR_UNSUPPORTED_SERVICE = "STD_ERR_UNSUPPORTED_SERVICE";
const std::string VerdanKELMStatus::STD_ERR_INVALID_OBJECT_VALUE = "STD_ERR_INVALID_OBJECT_VALUE";
const std::string VerdanKELMStatus::STD_ERR_SERVICE_ARGUMENT_ERROR = "STD_ERR_SERVICE_ARGUMENT_ERROR";
const std::string VerdanKELMStatus::STD_ERR_BAD_REQUEST = "STD_ERR_BAD_REQUEST";
const std::string VerdanKELMStatus::APP_ERR_FUTURE_DATE = "APP_ERR_FUTURE_DATE";
const std::string VerdanKELMStatus::APP_ERR_UNSUPPORTED_NODE = "APP_ERR_UNSUPPORTED_NODE";
const std::string VerdanKELMStatus::APP_INF_INCOMPATIBLE_SAMPLING_PERIOD = "APP_INF_INCOMPATIBLE_SAMPLING_PERIOD";

VerdanKELMStatus& VerdanKELMStatus::FromStatusCode(const StatusCode& statusCode)
{
    switch (statusCode) {
    case Code::OK: code = &STD_INF_OK; break;
    case Code::INVALID_VALUE: code = &STD_ERR_INVALID_OBJECT_VALUE; break;
    case Code::MISSING_ARGUMENT: code = &STD_ERR_SERVICE_ARGUMENT_ERROR; break;
    case Code::FUTURE_DATE: code = &APP_ERR_FUTURE_DATE; break;
    // The reply text differs from the code's name here: a failed query is answered as an
    // unsupported node.
    case Code::QUERY_EXECUTION_FAILED: code = &APP_ERR_UNSUPPORTED_NODE; break;
    case Code::INCOMPATIBLE_SAMPLING_PERIOD: code = &APP_INF_INCOMPATIBLE_SAMPLING_PERIOD; break;
    // Takes in INTERNAL_FAILURE, NOTHING_TO_QUERY, CAPACITY_EXCEEDED and the platform library
    // codes from 101 up. The reply cannot tell them apart, so log the number if the cause matters.
    default: code = &STD_ERR_INTERNAL_ERROR; break;
    }
    return *this;
}

std::string ConvertStatusCodeToString(StatusCode code)
{
    const char* name = nullptr;
    switch (code) {
    case Code::OK: name = "SUCCESS"; break;
    case Code::INTERNAL_FAILURE: name = "INTERNAL_FAILURE"; break;
    case Code::QUERY_EXECUTION_FAILED: name = "QUERY_EXECUTION_FAILED"; break;
    case Code::INVALID_VALUE: name = "INVALID_VALUE"; break;
    case Code::MISSING_ARGUMENT: name = "MISSING_ARGUMENT"; break;
    case Code::NOTHING_TO_QUERY: name = "NOTHING_TO_QUERY"; break;
    case Code::CAPACITY_EXCEEDED: name = "CAPACITY_EXCEEDED"; break;
    case Code::FUTURE_DATE: name = "FUTURE_DATE"; break;
    case Code::INCOMPATIBLE_SAMPLING_PERIOD: name = "INCOMPATIBLE_SAMPLING_PERIOD"; break;
    case Code::NO_SUCH_DATA_SOURCE: name = "NO_SUCH_DATA_SOURCE"; break;
    case Code::UNREADABLE_FILE: name = "UNREADABLE_FILE"; break;
    case Code::CORRUPT_FILE: name = "CORRUPT_FILE"; break;
    case Code::UNSUPPORTED_STEP: name = "UNSUPPORTED_STEP"; break;
    case Code::OUT_OF_RANGE: name = "OUT_OF_RANGE"; break;
    case Code::FETCH_FAILED: name = "FETCH_FAILED"; break;
    case Code::INVALID_DATE: name = "INVALID_DATE"; break;
    case Code::UNKNOWN_TIME_ZONE: name = "UNKNOWN_TIME_ZONE"; break;
    case Code::EMPTY_WINDOW: name = "EMPTY_WINDOW"; break;
    case Code::STORE_UNREADABLE: name = "STORE_UNREADABLE"; break;
    case Code::INVALID_ID: name = "INVALID_ID"; break;
    case Code::NO_STORED_VALUE: name = "NO_STORED_VALUE"; break;
    case Code::TOO_MANY_POINTS: name = "TOO_MANY_POINTS"; break;
    case Code::NO_MATCHING_ARCHIVE: name = "NO_MATCHING_ARCHIVE"; break;
    case Code::NOT_A_GAUGE: name = "NOT_A_GAUGE"; break;
    case Code::FILE_BUSY: name = "FILE_BUSY"; break;
    case Code::WRITE_FAILED: name = "WRITE_FAILED"; break;
    case Code::BIND_FAILED: name = "BIND_FAILED"; break;
    case Code::THREAD_START_FAILED: name = "THREAD_START_FAILED"; break;
    case Code::SIGNAL_SETUP_FAILED: name = "SIGNAL_SETUP_FAILED"; break;
    case Code::MQTT_FAILED: name = "MQTT_FAILED"; break;
    // Returns at once, so name is never null when the last line builds a string from it. 500 gives
    // "UNKNOWN(500)", 9 gives "QUERY_EXECUTION_FAILED(9)".
    default: return "UNKNOWN(" + std::to_string(code) + ")";
    }
    return std::string(name) + "(" + std::to_string(code) + ")";
}

int ExitCodeFromStatusCode(StatusCode code)
{
    // The code is not passed on as it is: POSIX hands a waiting parent only the low eight bits, so
    // 256 would look like success.
    return code == Code::OK ? 0 : 1;
}

}  // namespace nuv::kelm
