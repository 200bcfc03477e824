// Zones by name: only zone files that tzdata holds are loaded, so unknown names are not kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.h"
#include "support/rrd_fixture.h"
#include "timeseries/zones.h"

namespace {

using nuvl::TimeSeriesDatabase::Zones::Load;

bool Loads(const std::string& name)
{
    cctz::time_zone zone;
    const bool loaded = Load(name, zone);
    if (loaded) {
        EXPECT_EQ(zone.name(), name);
    }
    return loaded;
}

TEST(Zones, LoadsTheZonesOfTzdataAndNothingElse)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Europe/Paris", true},
        {"Asia/Kolkata", true},
        {"UTC", true},
        {"US/Eastern", true},            // a link to another zone file
        {"Nowhere/Atlantis", false},
        {"Europe", false},               // a folder
        {"zone.tab", false},             // a file of tzdata that is no zone (and not a plain name)
        {"tzdata", false},
        {"Europe//Paris", false},        // another spelling
        {"Europe/Paris/", false},
        {"localtime", false},            // a link out of the directory
        {"../zoneinfo/Europe/Paris", false},
        {"/usr/share/zoneinfo/Europe/Paris", false},
    };
    for (const auto& [name, loads] : cases) {
        EXPECT_EQ(Loads(name), loads) << name;
        // A second time from what was kept, or refused again.
        EXPECT_EQ(Loads(name), loads) << name;
    }
}

TEST(Zones, FollowsLinksOnlyWhileTheyStayInTheZoneDirectory)
{
    nuvl::Testing::TempStore scratch;
    namespace fs = std::filesystem;
    const fs::path base = fs::path(scratch.Root()) / "zoneinfo";
    const fs::path outside = fs::path(scratch.Root()) / "elsewhere";
    fs::create_directories(base / "Test");
    fs::create_directories(outside);
    fs::copy_file("/usr/share/zoneinfo/Europe/Paris", base / "Test" / "Paris");
    fs::copy_file("/usr/share/zoneinfo/Europe/Paris", outside / "Paris");
    std::ofstream(base / "Test" / "Text") << "not a zone file";
    fs::create_symlink("Paris", base / "Test" / "Inside");
    fs::create_symlink("../Test/Paris", base / "Test" / "Around");
    fs::create_symlink("../../elsewhere/Paris", base / "Test" / "Outside");
    fs::create_symlink(outside / "Paris", base / "Test" / "Absolute");
    fs::create_symlink("Loop", base / "Test" / "Loop");
    nuvl::Testing::ScopedVariable directory("TZDIR", base.string());
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Test/Paris", true},   {"Test/Inside", true},    {"Test/Around", true}, {"Test/Outside", false},
        {"Test/Absolute", false}, {"Test/Loop", false},   {"Test/Text", false},  {"Test/Missing", false},
    };
    for (const auto& [name, loads] : cases) {
        EXPECT_EQ(Loads(name), loads) << name;
    }
}

}  // namespace
