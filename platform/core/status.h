#pragma once
// Status codes of the platform and the status values that replies carry.
#include <cstdint>
#include <string>

namespace nuv::kelm {

// 0 is success. The service gives its own meaning to 1, 9, 28, 42, 44, 71 and 75; the platform
// libraries answer the codes below, which never collide with those.
using StatusCode = std::int32_t;

namespace Code {
inline constexpr StatusCode OK = 0;
inline constexpr StatusCode INTERNAL_FAILURE = 1;
inline constexpr StatusCode QUERY_EXECUTION_FAILED = 9;
inline constexpr StatusCode INVALID_VALUE = 28;
inline constexpr StatusCode MISSING_ARGUMENT = 42;
inline constexpr StatusCode NOTHING_TO_QUERY = 44;
inline constexpr StatusCode CAPACITY_EXCEEDED = 71;
inline constexpr StatusCode FUTURE_DATE = 75;
inline constexpr StatusCode INCOMPATIBLE_SAMPLING_PERIOD = 79;

// Platform library codes.
inline constexpr StatusCode NO_SUCH_DATA_SOURCE = 101;
inline constexpr StatusCode UNREADABLE_FILE = 102;
inline constexpr StatusCode CORRUPT_FILE = 103;
inline constexpr StatusCode UNSUPPORTED_STEP = 104;
inline constexpr StatusCode OUT_OF_RANGE = 105;
inline constexpr StatusCode FETCH_FAILED = 106;
inline constexpr StatusCode INVALID_DATE = 107;
inline constexpr StatusCode UNKNOWN_TIME_ZONE = 108;
inline constexpr StatusCode EMPTY_WINDOW = 109;
inline constexpr StatusCode STORE_UNREADABLE = 110;
inline constexpr StatusCode INVALID_ID = 111;
inline constexpr StatusCode NO_STORED_VALUE = 112;
inline constexpr StatusCode TOO_MANY_POINTS = 113;
// The file keeps no archive of the consolidation that the fetch needs (averages or last values).
inline constexpr StatusCode NO_MATCHING_ARCHIVE = 114;
// The file's data source is not a GAUGE: its rows hold rates, not the values a query answers.
inline constexpr StatusCode NOT_A_GAUGE = 115;
// The file changed under every read tried; no one state of it could be read.
inline constexpr StatusCode FILE_BUSY = 116;
inline constexpr StatusCode WRITE_FAILED = 120;
inline constexpr StatusCode BIND_FAILED = 130;
inline constexpr StatusCode THREAD_START_FAILED = 131;
inline constexpr StatusCode SIGNAL_SETUP_FAILED = 132;
inline constexpr StatusCode MQTT_FAILED = 140;
}  // namespace Code

// The text of a code, for log lines.
std::string ConvertStatusCodeToString(StatusCode code);

// The process exit code for a final status.
int ExitCodeFromStatusCode(StatusCode code);

// A status is the address of one of the platform's status strings.
class VerdanKELMStatus {
public:
    static const std::string STD_INF_OK;
    static const std::string STD_ERR_INTERNAL_ERROR;
    static const std::string STD_ERR_UNSUPPORTED_SERVICE;
    static const std::string STD_ERR_INVALID_OBJECT_VALUE;
    static const std::string STD_ERR_SERVICE_ARGUMENT_ERROR;
    static const std::string STD_ERR_BAD_REQUEST;
    static const std::string APP_ERR_FUTURE_DATE;
    static const std::string APP_ERR_UNSUPPORTED_NODE;
    static const std::string APP_INF_INCOMPATIBLE_SAMPLING_PERIOD;

    VerdanKELMStatus() = default;
    VerdanKELMStatus(const std::string& status) : code(&status) {}  // NOLINT: implicit by design
    // A status keeps the string's address, which a temporary would leave dangling.
    VerdanKELMStatus(std::string&&) = delete;
    VerdanKELMStatus(const std::string&&) = delete;
    virtual ~VerdanKELMStatus() = default;
    VerdanKELMStatus(const VerdanKELMStatus&) = default;
    VerdanKELMStatus& operator=(const VerdanKELMStatus&) = default;

    // Points code at the status string that the code maps to.
    VerdanKELMStatus& FromStatusCode(const StatusCode& statusCode);

    bool IsSuccess() const { return code != nullptr && *code == STD_INF_OK; }
    // The status text; a status without a string reads as STD_ERR_INTERNAL_ERROR.
    const std::string& Text() const { return code != nullptr ? *code : STD_ERR_INTERNAL_ERROR; }

    const std::string* code = nullptr;
};

}  // namespace nuv::kelm
