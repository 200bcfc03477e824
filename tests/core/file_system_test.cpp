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
#include "support/process.h"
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

// Gives the tree at path, its symlinks as they are, to user.
void HandOver(const fs::path& path, uid_t user)
{
    ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
    }
}

// The spool's path led elsewhere by a symlink: followed where root or the service's user laid it
// to a folder of theirs that no one else may write, the missing folders made there with their
// mode. What another user made, or could change, on the way: the diagnostic file is not written,
// nothing lands where the path was led, and the line names the folder.
TEST(FileSystem, NoFolderOnTheSpoolPathIsOneThatOthersCouldLeadElsewhere)
{
    using nuvl::Testing::OTHER_USER;
    const std::string file = nuvl::Unit::Path::NUVL_SPOOL_DIAGNOSTIC + "/diagnostic_historization.txt";
    const uid_t self = ::geteuid();
    const bool asRoot = self == 0;
    struct Case {
        const char* what;
        bool needsRoot;  // to make what root or another user owns
        // Written by a service of another user than root's, on a tree of its own: as root, a
        // child of OTHER_USER's stands for it.
        bool byServiceUser;
        std::string folder;  // made under the root with mode and owner
        mode_t mode;
        uid_t owner;
        std::string link;  // where the symlink var/spool leads ("/..." under the root); empty: none
        uid_t linkOwner;
        std::string led;     // under the root, where the file is written or must not be
        std::string logged;  // after the root; empty: the file is written
    };
    const std::string selfText = std::to_string(self);
    const std::vector<Case> cases = {
        {"a symlink of root's to a folder yet to be made, through a sticky folder of root's", true, false,
         "shared", 01777, 0, "/shared/spool", 0, "shared/spool", ""},
        {"a symlink of the service's user's", false, true, "elsewhere", 0755, self, "../elsewhere", self, "elsewhere",
         ""},
        {"a symlink of another user's", true, false, "elsewhere", 0755, 0, "../elsewhere", OTHER_USER, "elsewhere",
         "/var/spool (owner 1234, mode 777) is a symlink of another user"},
        {"a symlink to a folder that others may write", false, false, "elsewhere", 0777, self, "../elsewhere", self,
         "elsewhere", "/elsewhere (owner " + selfText + ", mode 777) may be written by others"},
        {"a symlink to a sticky folder of root's", true, false, "elsewhere", 01777, 0, "/elsewhere", 0, "elsewhere",
         "/elsewhere (owner 0, mode 1777) may be written by others"},
        {"a symlink to a folder of another user's", true, false, "elsewhere", 0755, OTHER_USER, "../elsewhere", 0,
         "elsewhere", "/elsewhere (owner 1234, mode 755) belongs to another user"},
        {"a spool folder of another user's", true, false, "var/spool/nuvl", 0755, OTHER_USER, "", 0, "elsewhere",
         "/var/spool/nuvl (owner 1234, mode 755) belongs to another user"},
        {"a spool folder that others may write", false, false, "var/spool/nuvl/diagnostic", 0777, self, "", 0,
         "elsewhere", "/var/spool/nuvl/diagnostic (owner " + selfText + ", mode 777) may be written by others"},
    };
    for (const Case& test : cases) {
        if (test.needsRoot && !asRoot) {
            continue;
        }
        SCOPED_TRACE(test.what);
        const nuvl::Testing::TempStore temporary;
        const fs::path root(temporary.Root());
        const fs::path folder = root / test.folder;
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), test.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(folder.c_str(), test.mode), 0);
        if (!test.link.empty()) {
            const fs::path link = root / "var/spool";
            const std::string target = test.link.front() == '/' ? root.string() + test.link : test.link;
            fs::create_directories(root / "var");
            ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), test.linkOwner, static_cast<gid_t>(-1)), 0);
        }
        const fs::path led = root / test.led;
        if (test.logged.empty()) {
            const auto write = [&] {
                return FileSystem::WriteContent(file, "AutoDiagnostic launched") == nuv::kelm::Code::OK;
            };
            const bool child = test.byServiceUser && asRoot;
            if (child) {
                HandOver(root, OTHER_USER);
            }
            // The modes are the same whatever the umask.
            const mode_t previous = ::umask(0077);
            EXPECT_TRUE(child ? nuvl::Testing::AsOtherUser(write) : write());
            ::umask(previous);
            EXPECT_EQ(Read(led / "nuvl/diagnostic/diagnostic_historization.txt"), "AutoDiagnostic launched");
            for (const fs::path& made : {led, led / "nuvl", led / "nuvl/diagnostic"}) {
                struct stat info {};
                ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
                EXPECT_EQ(info.st_mode & 07777, 0755u) << made;
            }
            continue;
        }
        const nuvl::Testing::LogCapture capture(3);
        EXPECT_EQ(FileSystem::WriteContent(file, "AutoDiagnostic launched"), nuv::kelm::Code::WRITE_FAILED);
        EXPECT_TRUE(capture.Contains(3, "Cannot write " + root.string() + file + ": " + root.string() + test.logged))
            << (capture.Lines().empty() ? "no line" : capture.Lines().back().second);
        EXPECT_FALSE(fs::exists(led / "nuvl"));
    }
    if (!asRoot) {
        GTEST_SKIP() << "what root or another user owns needs root";
    }
}

}  // namespace
