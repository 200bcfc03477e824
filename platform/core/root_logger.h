#pragma once
// The process-wide logger: printf-style lines to standard error, filtered by a current level.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace nuvl::Log {

using KelmLogLevel = std::uint8_t;

// Bytes of a text from a request that one line carries: the sender must not decide the size of
// the log.
constexpr std::size_t REQUEST_TEXT_BOUND = 256;

// The text as a line carries it: whole up to the bound, else cut there (never inside a UTF-8
// character) and followed by how many bytes were left out.
std::string Bounded(std::string_view text);

class RootLogger {
public:
    // Receives each produced line (without its line end) instead of standard error.
    using Sink = std::function<void(KelmLogLevel level, const std::string& line)>;

    static RootLogger& GetInstance();

    int Initialize(const std::string& name);

    void Print(KelmLogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    KelmLogLevel CurrentLevel() const { return currentLevel->load(std::memory_order_relaxed); }
    bool IsEnabled(KelmLogLevel level) const { return CurrentLevel() > level - 1; }

    // Tests change the level and capture lines; the service never does.
    void SetLevel(KelmLogLevel level) { levelByte.store(level, std::memory_order_relaxed); }
    void SetSink(Sink sink);

    RootLogger(const RootLogger&) = delete;
    RootLogger& operator=(const RootLogger&) = delete;

private:
    RootLogger();
    ~RootLogger() = default;

    // First member: the byte that holds the current level.
    const std::atomic<KelmLogLevel>* currentLevel;
    std::atomic<KelmLogLevel> levelByte;
    std::string name;
    mutable std::mutex sinkMutex;
    Sink sink;
};

}  // namespace nuvl::Log

// Writes one line when the current level admits it; the arguments are evaluated only then.
// The format starts with "[%lu][%s] " (or "[%lu][%s][trace] "), filled with the thread id and
// the CLASS_NAME visible at the call site.
#define NUVL_LOG(level, format, ...)                                                             \
    do {                                                                                         \
        const auto& nuvlLogger_ = ::nuvl::Log::RootLogger::GetInstance();                        \
        if (nuvlLogger_.IsEnabled(level)) {                                                      \
            nuvlLogger_.Print(level, format, static_cast<unsigned long>(pthread_self()),          \
                              CLASS_NAME.c_str() __VA_OPT__(, ) __VA_ARGS__);                     \
        }                                                                                        \
    } while (0)
