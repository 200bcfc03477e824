// The root logger's own output on standard error: one whole line per call, whatever the text
// holds and however many threads log at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/root_logger.h"

namespace {

using nuvl::Log::RootLogger;

// Standard error goes to a temporary file for the object's life.
class StderrCapture {
public:
    // Swaps descriptor 2 of the whole process, so lines from any thread land in the file, whether
    // they go through stdio or straight to the descriptor. The old destination stays open in
    // saved.
    StderrCapture()
    {
        char pattern[] = "/tmp/nuvl-stderr-XXXXXX";
        file = mkstemp(pattern);
        path = pattern;
        // Text that stdio still holds goes to the old destination first, so it cannot turn up
        // among the captured lines.
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(file, STDERR_FILENO);
    }
    ~StderrCapture()
    {
        Restore();
        close(file);
        unlink(path.c_str());
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // The text after each line's "<level> " head.
    std::vector<std::string> Lines()
    {
        // Standard error is given back before the file is read, so later messages of the test show
        // up again. The file is read through its path by a stream of its own, which starts at the
        // first byte whatever the position of the written descriptor.
        Restore();
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // Only the first "> " is cut, which is the head's: a "<3> " further on in the text
            // stays and is compared. A line without a head is kept whole.
            const auto head = line.find("> ");
            lines.push_back(head == std::string::npos ? line : line.substr(head + 2));
        }
        return lines;
    }

private:
    // Runs from Lines() and again from the destructor; saved at -1 makes the second call do
    // nothing.
    void Restore()
    {
        if (saved >= 0) {
            dup2(saved, STDERR_FILENO);
            close(saved);
            saved = -1;
        }
    }

    int file = -1;
    int saved = -1;
    std::string path;
};

struct EscapeCase {
    std::string text;
    std::string written;
};

// GoogleTest finds this by argument-dependent lookup and shows the text of a failing case instead
// of the bytes of the struct.
void PrintTo(const EscapeCase& value, std::ostream* out)
{
    *out << testing::PrintToString(value.text);
}

class LoggerLines : public testing::TestWithParam<EscapeCase> {};

TEST_P(LoggerLines, ATextFromARequestCannotSplitOrForgeALine)
{
    StderrCapture capture;
    RootLogger::GetInstance().Print(6, "class [%s]", GetParam().text.c_str());
    // Comparing the whole vector checks the count too: a line feed let through would make two
    // elements.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"class [" + GetParam().written + "]"});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LoggerLines,
    testing::Values(EscapeCase{"plain é", "plain é"},
                    EscapeCase{"x\ncom.ostrel.extension.historization <3> forged", "x\\ncom.ostrel.extension.historization <3> forged"},
                    EscapeCase{"a\r\nb", "a\\r\\nb"}, EscapeCase{"tab\tbell\a\x7f", "tab\\x09bell\\x07\\x7f"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return "Case" + std::to_string(info.index); });

TEST(RootLogger, LinesOfConcurrentThreadsStayWhole)
{
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    // Longer than the logger's stack buffer, so both of its paths are taken.
    const std::string longText(700, 'x');
    StderrCapture capture;
    {
        // The jthreads join at the end of this block, so every line is written before Lines()
        // restores standard error.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([t, &longText] {
                for (int i = 0; i < LINES; ++i) {
                    RootLogger::GetInstance().Print(6, "%d %d %s", t, i, i % 2 == 0 ? "short" : longText.c_str());
                }
            });
        }
    }
    std::set<std::string> expected;
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < LINES; ++i) {
            expected.insert(std::to_string(t) + " " + std::to_string(i) + " " + (i % 2 == 0 ? "short" : longText));
        }
    }
    // The order between threads is open, hence the sets. All 8 * 200 = 1600 texts differ by their
    // two numbers, and the size check catches a repeated line that a set would hide.
    const auto lines = capture.Lines();
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

TEST(RootLogger, ARequestTextIsCutAtTheBoundSayingHowMuchWasLeftOut)
{
    constexpr std::size_t BOUND = nuvl::Log::REQUEST_TEXT_BOUND;
    const std::string atBound(BOUND, 'a');
    // A two-byte character across the bound: it goes whole to the part left out.
    const std::string straddling = std::string(BOUND - 1, 'a') + "\xc3\xa9" + "tail";
    // A four-byte character ending right at the bound stays.
    const std::string endingAtIt = std::string(BOUND - 4, 'a') + "\xf0\x9f\x98\x80" + "b";
    struct Case {
        std::string text;
        std::string carried;
    };
    // The count is of bytes: straddling keeps BOUND - 1 letters and leaves out two bytes of the
    // character and four of "tail", so 6.
    const std::vector<Case> cases = {
        {"", ""},
        {"short", "short"},
        {atBound, atBound},
        {atBound + "b", atBound + "...(1 more bytes)"},
        {std::string(1000 * BOUND, 'a'), atBound + "...(" + std::to_string(999 * BOUND) + " more bytes)"},
        {straddling, std::string(BOUND - 1, 'a') + "...(6 more bytes)"},
        {endingAtIt, std::string(BOUND - 4, 'a') + "\xf0\x9f\x98\x80" + "...(1 more bytes)"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(nuvl::Log::Bounded(test.text), test.carried) << test.text.size() << " bytes";
    }
}

}  // namespace
