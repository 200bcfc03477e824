#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/file_system.h"
#include "core/paths.h"
#include "support/log_capture.h"
#include "support/rrd_fixture.h"

namespace {

namespace fs = std::filesystem;
using nuvl::Utilities::FileSystem;

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(FileSystem, WritesUnderTheRootCreatingFoldersAndReplacingContent)
{
    const nuvl::Testing::TempStore root;  // sets NUVL_ROOT
    const fs::path onDisk = fs::path(root.Root()) / "var/spool/x/y/file.txt";
    // The modes are the same whatever the umask.
    const mode_t previous = ::umask(0077);
    const auto written = FileSystem::WriteContent("/var/spool/x/y/file.txt", "first, longer content");
    ::umask(previous);
    ASSERT_EQ(written, 0);
    for (const char* made : {"var/spool", "var/spool/x", "var/spool/x/y", "var/spool/x/y/file.txt"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((fs::path(root.Root()) / made).c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0755u : 0644u) << made;
    }
    EXPECT_EQ(Read(onDisk), "first, longer content");
    ASSERT_EQ(FileSystem::WriteContent("/var/spool/x/y/file.txt", "second"), 0);
    EXPECT_EQ(Read(onDisk), "second");
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(onDisk.parent_path()), fs::directory_iterator()), 1);
}

TEST(FileSystem, AnUnwritablePlaceIsAFailureThatTheLogExplainsAndLeavesNothingBehind)
{
    const nuvl::Testing::TempStore root;
    const nuvl::Testing::LogCapture capture(3);
    // A file where a folder should be: as root, permissions would not stop the write.
    std::ofstream(fs::path(root.Root()) / "var/blocked") << "a file";
    EXPECT_EQ(FileSystem::WriteContent("/var/blocked/file.txt", "x"), nuv::kelm::Code::WRITE_FAILED);
    EXPECT_TRUE(capture.Contains(3, "Cannot write " + root.Root() + "/var/blocked/file.txt: cannot open " +
                                        root.Root() + "/var/blocked: Not a directory"));
    fs::create_directories(fs::path(root.Root()) / "var/dir/target");
    // The target is a folder: the rename fails and the temporary is removed.
    EXPECT_EQ(FileSystem::WriteContent("/var/dir/target", "x"), nuv::kelm::Code::WRITE_FAILED);
    EXPECT_TRUE(capture.Contains(3, "Cannot write " + root.Root() + "/var/dir/target: Is a directory"));
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(root.Root()) / "var/dir"), fs::directory_iterator()), 1);
}

// What another user made, or could change, on the spool's path: the diagnostic file is not
// written, nothing lands where the path was led, and the line names the folder.
TEST(FileSystem, NoFolderOnTheSpoolPathIsOneThatOthersCouldLeadElsewhere)
{
    constexpr uid_t OTHER_USER = 1234;
    const std::string file = nuvl::Unit::Path::NUVL_SPOOL_DIAGNOSTIC + "/diagnostic_historization.txt";
    struct Case {
        const char* what;
        bool needsRoot;  // to make a folder of another user's
        std::function<void(const fs::path& root)> plant;
        std::string logged;  // after the root
    };
    const std::vector<Case> cases = {
        {"a spool folder that is a symlink", false,
         [](const fs::path& root) {
             fs::create_directories(root / "var/spool");
             fs::create_directories(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", root / "var/spool/nuvl");
         },
         "/var/spool/nuvl is a symlink"},
        {"a spool folder of another user's", true,
         [](const fs::path& root) {
             fs::create_directories(root / "var/spool/nuvl");
             ASSERT_EQ(::chown((root / "var/spool/nuvl").c_str(), OTHER_USER, OTHER_USER), 0);
         },
         "/var/spool/nuvl (owner 1234, mode 755) belongs to another user"},
        {"a spool folder that others may write", false,
         [](const fs::path& root) {
             fs::create_directories(root / "var/spool/nuvl/diagnostic");
             fs::permissions(root / "var/spool/nuvl/diagnostic", fs::perms::all);
         },
         "/var/spool/nuvl/diagnostic (owner " + std::to_string(::geteuid()) + ", mode 777) may be written by others"},
    };
    for (const Case& test : cases) {
        if (test.needsRoot && ::geteuid() != 0) {
            continue;
        }
        SCOPED_TRACE(test.what);
        const nuvl::Testing::TempStore root;
        test.plant(root.Root());
        const nuvl::Testing::LogCapture capture(3);
        EXPECT_EQ(FileSystem::WriteContent(file, "AutoDiagnostic launched"), nuv::kelm::Code::WRITE_FAILED);
        EXPECT_TRUE(capture.Contains(3, "Cannot write " + root.Root() + file + ": " + root.Root() + test.logged))
            << (capture.Lines().empty() ? "no line" : capture.Lines().back().second);
        EXPECT_FALSE(fs::exists(fs::path(root.Root()) / "elsewhere/diagnostic"));
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a folder of another user's needs root";
    }
}

}  // namespace
