#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file_system.h"
#include "core/paths.h"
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
    ASSERT_EQ(FileSystem::WriteContent("/var/spool/x/y/file.txt", "first, longer content"), 0);
    EXPECT_EQ(Read(onDisk), "first, longer content");
    ASSERT_EQ(FileSystem::WriteContent("/var/spool/x/y/file.txt", "second"), 0);
    EXPECT_EQ(Read(onDisk), "second");
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(onDisk.parent_path()), fs::directory_iterator()), 1);
}

TEST(FileSystem, AnUnwritablePlaceIsAFailureAndLeavesNothingBehind)
{
    const nuvl::Testing::TempStore root;
    // A file where a folder should be: as root, permissions would not stop the write.
    std::ofstream(fs::path(root.Root()) / "var/blocked") << "a file";
    EXPECT_EQ(FileSystem::WriteContent("/var/blocked/file.txt", "x"), nuv::kelm::Code::WRITE_FAILED);
    fs::create_directories(fs::path(root.Root()) / "var/dir/target");
    // The target is a folder: the rename fails and the temporary is removed.
    EXPECT_EQ(FileSystem::WriteContent("/var/dir/target", "x"), nuv::kelm::Code::WRITE_FAILED);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(root.Root()) / "var/dir"), fs::directory_iterator()), 1);
}

}  // namespace
