/*
 * Turns printf-style calls into single lines on standard error, or hands them to a sink. The
 * NUVL_LOG macro asks the one shared instance whether the level is admitted; Print does not check,
 * so a direct call is written at any level. Print formats outside the lock, then holds sinkMutex
 * while it reads the name and the sink and delivers the line.
 */
#include "core/root_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace nuvl::Log {
namespace {

constexpr KelmLogLevel DEFAULT_LEVEL = 6;
constexpr KelmLogLevel MAX_LEVEL = 7;

// Takes a single digit from 0 to 7: "3" gives 3, while "8", "10" and an unset variable give 6,
// which admits levels 0 to 6 and drops 7.
KelmLogLevel LevelFromEnvironment()
{
    const char* text = std::getenv("NUVL_LOG_LEVEL");
    if (text == nullptr || text[0] < '0' || text[0] > '0' + MAX_LEVEL || text[1] != '\0') {
        return DEFAULT_LEVEL;
    }
    return static_cast<KelmLogLevel>(text[0] - '0');
}

// Each line stays one line: control characters, which texts from a request may carry, are
// written escaped, so no one can forge or split a line.
void AppendEscaped(std::string& out, const std::string& line)
{
    static constexpr char HEX[] = "0123456789abcdef";
    for (const char c : line) {
        // Unsigned, because a negative char would pass the test below 0x20 and index HEX out of
        // range; UTF-8 bytes go out unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0f];
        } else {
            out += c;
        }
    }
}

}  // namespace

std::string Bounded(std::string_view text)
{
    if (text.size() <= REQUEST_TEXT_BOUND) {
        return std::string(text);
    }
    // With 300 bytes and a three-byte character starting at 254, kept steps from 256 to 254 and
    // the suffix reads "...(46 more bytes)".
    std::size_t kept = REQUEST_TEXT_BOUND;
    // Back to the first byte of the character the bound falls in.
    while (kept > REQUEST_TEXT_BOUND - 3 && (static_cast<unsigned char>(text[kept]) & 0xc0) == 0x80) {
        --kept;
    }
    return std::string(text.substr(0, kept)) + "...(" + std::to_string(text.size() - kept) + " more bytes)";
}

RootLogger::RootLogger() : currentLevel(&levelByte), levelByte(LevelFromEnvironment()) {}

RootLogger& RootLogger::GetInstance()
{
    static RootLogger instance;
    return instance;
}

int RootLogger::Initialize(const std::string& loggerName)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    name = loggerName;
    return 0;
}

void RootLogger::SetSink(Sink newSink)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    sink = std::move(newSink);
}

void RootLogger::Print(KelmLogLevel level, const char* format, ...) const
{
    char small[512];
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    // The first vsnprintf uses up args; the second pass for a long line needs its own copy.
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(copy);
        return;
    }
    std::string line;
    // length leaves out the terminating null: 511 fits, while 512 was cut and is formatted again.
    if (static_cast<size_t>(length) < sizeof small) {
        line.assign(small, static_cast<size_t>(length));
    } else {
        std::vector<char> big(static_cast<size_t>(length) + 1);
        std::vsnprintf(big.data(), big.size(), format, copy);
        line.assign(big.data(), static_cast<size_t>(length));
    }
    va_end(copy);

    std::lock_guard<std::mutex> lock(sinkMutex);
    if (sink) {
        // Runs with sinkMutex held, so a sink must not log or call SetSink.
        sink(level, line);
        return;
    }
    // One write per line, so that lines of several threads never interleave.
    // Appended piece by piece: GCC 12 at -O3 warns falsely (restrict) on string + string.
    std::string out;
    out.reserve(name.size() + line.size() + 16);
    if (!name.empty()) {
        out += name;
        out += ' ';
    }
    out += '<';
    out += std::to_string(level);
    out += "> ";
    AppendEscaped(out, line);
    out += '\n';
    const char* data = out.data();
    size_t left = out.size();
    // write may take only part of the line; the rest follows under the same lock. An error other
    // than EINTR drops what is left.
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace nuvl::Log
