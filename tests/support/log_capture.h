#pragma once
// Collects the root logger's lines for one scope at a chosen level, then restores the logger
// (no sink, level 6). A capture opens a new window for the throttled lines: an earlier test in the
// same process may have written the line of the second.
#include <pthread.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/root_logger.h"
#include "core/throttle.h"

namespace nuvl::Testing {

class LogCapture {
public:
    using Line = std::pair<nuvl::Log::KelmLogLevel, std::string>;

    explicit LogCapture(nuvl::Log::KelmLogLevel level = 7)
    {
        auto& logger = nuvl::Log::RootLogger::GetInstance();
        logger.SetSink([this](nuvl::Log::KelmLogLevel lineLevel, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.emplace_back(lineLevel, line);
        });
        logger.SetLevel(level);
        nuvl::Log::Throttle::StartNewWindow();
    }
    ~LogCapture()
    {
        auto& logger = nuvl::Log::RootLogger::GetInstance();
        logger.SetSink(nullptr);
        logger.SetLevel(6);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    // Whether a line of that level holds text.
    bool Contains(nuvl::Log::KelmLogLevel level, const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [lineLevel, line] : lines) {
            if (lineLevel == level && line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    // The "[<thread id>][<tag>] " head of a line written by this thread.
    static std::string Head(const std::string& tag)
    {
        return "[" + std::to_string(static_cast<unsigned long>(pthread_self())) + "][" + tag + "] ";
    }
    // The head of a trace line, which puts "[trace]" straight after the tag: "[<thread id>][<tag>][trace] ".
    static std::string TraceHead(const std::string& tag)
    {
        return "[" + std::to_string(static_cast<unsigned long>(pthread_self())) + "][" + tag + "][trace] ";
    }

private:
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

}  // namespace nuvl::Testing
