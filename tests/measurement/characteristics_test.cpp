/*
 * Pins down the measurement catalogue, a table from short id to kind and continuous flag, and the
 * lookup that uses it. The catalogue tests count the rows by kind, flag and key form and check the
 * spelling of chosen keys, so an edit to the tables has to be matched by new numbers here. The
 * lookup tests pass full measurement ids to FindByMeasurementId and check the answer, the return
 * code and the log. A last test covers the constructors and copying of Entity.
 */
#include "measurement/characteristics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/root_logger.h"
#include "measurement/tables.h"
#include "support/log_capture.h"

namespace {

using nuvl::Log::RootLogger;
using nuvl::VerdanExtensionHistorization::Measurement::BYTE_BY_SHORT_ID;
using nuvl::VerdanExtensionHistorization::Measurement::Characteristics;
using nuvl::VerdanExtensionHistorization::Measurement::CHARACTERISTICS_BY_SHORT_ID;
using nuvl::VerdanExtensionHistorization::Measurement::Entity;

// Records the log during a lookup test, as silence on success is part of what is checked.
class CatalogueLookUp : public ::testing::Test {
protected:
    nuvl::Testing::LogCapture capture;
};

// An empty text passes, because nothing in it can be outside the allowed set. Callers that need
// content must check the length themselves.
bool AllOf(const std::string& text, const std::string& allowed)
{
    return text.find_first_not_of(allowed) == std::string::npos;
}

// Sorts a key by its looks alone: two or three lower-case hexadecimal characters are "hex",
// otherwise a semicolon makes it a "pair", and the rest are "name". So "55b" is hex,
// "DTMaxHz;MaxHz" is a pair and "MaxHz" is a name.
std::string KeyForm(const std::string& key)
{
    if (key.size() >= 2 && key.size() <= 3 && AllOf(key, "0123456789abcdef")) {
        return "hex";
    }
    return key.find(';') != std::string::npos ? "pair" : "name";
}

// The totals follow from the table of expected rows and must change with it. The hex rows, for
// example, add up as 30 + 10 + 20 + 22 + 264 + 2 + 2 = 350, and 350 + 1636 + 136 gives the 2122
// keys.
TEST(Catalogue, HoldsTheListedRowsByKindFlagAndForm)
{
    std::map<std::tuple<int, bool, std::string>, int> rows;
    std::map<std::string, int> forms;
    int continuous = 0;
    // Neither the dot nor '~' is allowed in a key, as these set the short id apart from the rest
    // of a measurement id.
    const std::string keyCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+-;";
    for (const auto& [key, value] : CHARACTERISTICS_BY_SHORT_ID) {
        // Indexing creates a missing counter at 0, so a combination that is not expected adds an
        // entry and fails the comparison of the maps.
        ++rows[{value.kind, value.continuous, KeyForm(key)}];
        ++forms[KeyForm(key)];
        continuous += value.continuous ? 1 : 0;
        EXPECT_TRUE(!key.empty() && key.size() <= 46 && AllOf(key, keyCharacters)) << key;
    }
    const std::map<std::tuple<int, bool, std::string>, int> expected = {
        {{1, true, "hex"}, 30},   {{1, true, "name"}, 1396}, {{1, true, "pair"}, 123},
        {{1, false, "hex"}, 10},  {{1, false, "name"}, 2},   {{2, true, "hex"}, 20},
        {{2, true, "name"}, 1},   {{2, false, "hex"}, 22},   {{2, false, "name"}, 144},
        {{3, true, "hex"}, 264},  {{3, true, "name"}, 93},   {{3, true, "pair"}, 13},
        {{4, true, "hex"}, 2},    {{5, true, "hex"}, 2},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(forms, (std::map<std::string, int>{{"hex", 350}, {"name", 1636}, {"pair", 136}}));
    EXPECT_EQ(CHARACTERISTICS_BY_SHORT_ID.size(), 2122u);
    EXPECT_EQ(continuous, 1944);
}

// Keys are compared byte by byte, so irregular capitals must stay: "VAHrCRec_Nonreset" is a key
// and "VAHrCRec_NonReset" is not. Leading zeros count too, and "DTMaxHz;MaxHz" does not make
// either half a key.
TEST(Catalogue, SpellsKeysExactly)
{
    for (const char* key : {"1e", "562", "55b", "DTMaxHz;MaxHz", "IG_LEKA", "IG_LEKACoef", "DTMaxIG_LEKA;MaxIG_LEKA",
                            "DTMinIG_LEKA;MinIG_LEKA", "VAHrCRec_Nonreset", "VAHrARec_NonReset", "fWTtllod",
                            "fVARTtlLod", "PkVARDDel-Rec", "PkVARDDel+Rec", "550_DO1", "550_DO2", "MENV1_AirQuality"}) {
        EXPECT_EQ(CHARACTERISTICS_BY_SHORT_ID.count(key), 1u) << key;
    }
    for (const char* notKey : {"01e", "0562", "55B", "DTMaxHz", "MaxHz", "VAHrCRec_NonReset", "ZCAP1_FanRelaySt"}) {
        EXPECT_EQ(CHARACTERISTICS_BY_SHORT_ID.count(notKey), 0u) << notKey;
    }
}

// Among the keys of the "name" form, kind 1 is continuous and kind 2 is not, apart from the three
// listed here.
TEST(Catalogue, OnlyTheExpectedNamesAreOddOnesOut)
{
    std::vector<std::string> integratedKind1Names;
    std::vector<std::string> continuousKind2Names;
    for (const auto& [key, value] : CHARACTERISTICS_BY_SHORT_ID) {
        if (KeyForm(key) != "name") {
            continue;
        }
        if (value.kind == 1 && !value.continuous) {
            integratedKind1Names.push_back(key);
        }
        if (value.kind == 2 && value.continuous) {
            continuousKind2Names.push_back(key);
        }
    }
    // Sorting makes the comparison independent of the order in which the table is walked. The
    // other list expects a single name and needs none.
    std::sort(integratedKind1Names.begin(), integratedKind1Names.end());
    EXPECT_EQ(integratedKind1Names, (std::vector<std::string>{"550_DO1", "550_DO2"}));
    EXPECT_EQ(continuousKind2Names, std::vector<std::string>{"MENV1_AirQuality"});
}

// Each key of the byte table must also have a catalogue row. The two values are counted apart, so
// changing an entry from one to the other alters both totals.
TEST(Catalogue, ByteTableKeysAreCatalogueKeys)
{
    int high = 0;
    int low = 0;
    for (const auto& [key, byte] : BYTE_BY_SHORT_ID) {
        EXPECT_EQ(CHARACTERISTICS_BY_SHORT_ID.count(key), 1u) << key;
        high += byte == 0x58 ? 1 : 0;
        low += byte == 0x08 ? 1 : 0;
    }
    EXPECT_EQ(high, 197);
    EXPECT_EQ(low, 33);
}

// A full measurement id with the kind and flag the lookup must give for it.
struct LookUpCase {
    std::string measurementId;
    int kind;
    bool continuous;
};

// An id that splits well but has an unknown short id is no error: it returns 0 with the default,
// kind 1 and continuous. So "55b" finds its row of kind 3, while "55B" and "0562" get the default.
TEST_F(CatalogueLookUp, AnswersTheRowOrTheDefaultWithoutLogging)
{
    const std::vector<LookUpCase> cases = {
        {"site1.gw01.meter07.562", 1, true},
        {"site1.gw01.meter07.550", 1, false},
        {"site1.gw01.meter07.85a", 2, true},
        {"site1.gw01.meter07.859", 2, false},
        {"site1.gw01.meter07.AATS1_SrcASt", 3, true},
        {"site1.gw01.meter07.2a4", 4, true},
        {"site1.gw01.meter07.50e", 5, true},
        {"site1.gw01.meter07.55b", 3, true},
        {"site1.gw01.meter07.55B", 1, true},  // hexadecimal keys are lower case only
        {"site1.gw01.meter07.MENV1_AirQuality", 2, true},
        {"site1.gw01.meter07.550_DO1", 1, false},
        {"site1.gw01.meter07.DTMaxHz;MaxHz", 1, true},
        {"site1.gw01.meter07.MaxHz", 1, true},
        {"site1.gw01.meter07.ZCAP1_FanRelaySt;ZCAP1_FanRelaySt_Qual", 3, true},
        {"site1.gw01.meter07.ZCAP1_FanRelaySt", 1, true},
        {"site1.gw01.meter07.0562", 1, true},
        {"site1.gw01.meter07.859~phase1", 2, false},  // the qualifier is not part of the short id
        {"a.b.c.81", 1, true},
    };
    for (const auto& c : cases) {
        // No case expects kind 5 with a false flag, so a lookup that left the value unwritten
        // would fail in each of them, the default ones included.
        Characteristics found(5, false);
        EXPECT_EQ(Characteristics::FindByMeasurementId(c.measurementId, found), 0) << c.measurementId;
        EXPECT_EQ(found.kind, c.kind) << c.measurementId;
        EXPECT_EQ(found.continuous, c.continuous) << c.measurementId;
    }
    EXPECT_TRUE(capture.Lines().empty());
}

// Unlike an unknown short id, an id that cannot be split returns 28 and does not fall back to the
// default. The value starts as (4, false), which differs from the default in both fields, so any
// write would show.
TEST_F(CatalogueLookUp, RefusesAnIdThatCannotBeSplitAndLeavesTheValueAlone)
{
    // These cover an empty text, too few parts, an empty short id, a space inside it, a '~' with
    // no qualifier after it, and a path in place of the first parts.
    for (const std::string id : {"", "562", "site1.gw01.562", "site1.gw01.meter07.", "site1.gw01.meter07.5 62",
                                 "site1.gw01.meter07.562~", "../../etc.x.y.562"}) {
        capture.Clear();
        Characteristics found(4, false);
        EXPECT_EQ(Characteristics::FindByMeasurementId(id, found), 28) << id;
        EXPECT_EQ(found.kind, 4) << id;
        EXPECT_FALSE(found.continuous) << id;
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 1u) << id;
        EXPECT_EQ(lines[0].first, 3);
        EXPECT_EQ(lines[0].second,
                  nuvl::Testing::LogCapture::Head("Measurement::Characteristics") +
                      "Unable to retrieve short id from mesurement id [" + id + "]");
    }
}

TEST_F(CatalogueLookUp, LogsNothingBelowLevelThree)
{
    // The level is set on the shared root logger, and 2 holds back the level 3 line. The return
    // code must still be 28, as the refusal does not depend on logging.
    RootLogger::GetInstance().SetLevel(2);
    Characteristics found;
    EXPECT_EQ(Characteristics::FindByMeasurementId("not an id", found), 28);
    EXPECT_TRUE(capture.Lines().empty());
}

// The constructor that takes only an id does not consult the catalogue: kind stays 0 for 562,
// although a lookup gives 1. Kind 0 therefore marks an entity whose characteristics have not been
// filled in.
TEST(Entity, ConstructorsAndCopy)
{
    const Entity empty;
    EXPECT_EQ(empty.measurementId, "");
    EXPECT_EQ(empty.characteristics.kind, 0);
    EXPECT_TRUE(empty.characteristics.continuous);
    EXPECT_FALSE(empty.queryable);

    const Entity fromId("site1.gw01.meter07.562");
    EXPECT_EQ(fromId.measurementId, "site1.gw01.meter07.562");
    EXPECT_EQ(fromId.characteristics.kind, 0);
    EXPECT_TRUE(fromId.characteristics.continuous);
    EXPECT_FALSE(fromId.queryable);

    const Entity full("site1.gw01.meter07.859", Characteristics(2, false), true);
    std::vector<Entity> grown;
    grown.push_back(full);
    grown.emplace_back("x");  // growth copies the first element
    // Taken only after the vector has grown, because growth moves the elements to new storage and
    // would leave an earlier reference dangling.
    const Entity& copy = grown.front();
    EXPECT_EQ(copy.measurementId, "site1.gw01.meter07.859");
    EXPECT_EQ(copy.characteristics.kind, 2);
    EXPECT_FALSE(copy.characteristics.continuous);
    EXPECT_TRUE(copy.queryable);
}

}  // namespace
