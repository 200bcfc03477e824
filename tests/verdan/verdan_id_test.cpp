/*
 * Checks how dotted ids are split into fields, refused, and reduced to a root shared by ids that
 * differ after the third dot. Good ids must yield their exact fields; bad ones must fail in the
 * splitter, the root getter and both validity checks, so that VerdanId and FileHelper agree on
 * what an id is.
 */
#include <gtest/gtest.h>

#include <string>

#include "timeseries/file_helper.h"
#include "verdan/verdan_id.h"

using nuvl::TimeSeriesDatabase::Rrd::FileHelper;
using nuvl::Verdan::VerdanId;

TEST(VerdanIdTest, SplitsFieldsOfMeasurementAndQualifiedIds)
{
    struct Case {
        std::string id;
        VerdanId::Fields expected;
    };
    // The "~" splits the last part: "W+;x~q_1" gives short id "W+;x" and qualifier "q_1". Without
    // it the qualifier is empty.
    const Case cases[] = {
        {"site1.gw01.meter07.562", {"site1", "gw01", "meter07", "562", ""}},
        {"site1.gw01.meter07.81", {"site1", "gw01", "meter07", "81", ""}},
        {"a_b.c-d.E9.W+;x~q_1", {"a_b", "c-d", "E9", "W+;x", "q_1"}},
    };
    for (const Case& c : cases) {
        VerdanId::Fields fields;
        ASSERT_EQ(VerdanId::ValidateDeviceIdAndExtractFields(c.id, fields), 0) << c.id;
        EXPECT_EQ(fields.first, c.expected.first);
        EXPECT_EQ(fields.second, c.expected.second);
        EXPECT_EQ(fields.third, c.expected.third);
        EXPECT_EQ(fields.shortId, c.expected.shortId);
        EXPECT_EQ(fields.qualifier, c.expected.qualifier);
        EXPECT_TRUE(VerdanId::IsValid(c.id));
        EXPECT_TRUE(FileHelper::IsVerdanIdValid(c.id));
    }
}

TEST(VerdanIdTest, RefusesMalformedAndPathLikeIds)
{
    // 6 + 195 = 201 characters, one more than the longest id accepted.
    const std::string tooLong = "a.b.c." + std::string(195, 'x');
    // "+" is accepted in a short id, yet refused here in the first field and in a qualifier. The
    // explicit length 9 keeps the embedded NUL and the "x" after it; a plain literal would end at
    // "a.b.c.d".
    const std::string invalid[] = {
        "",
        "a.b.c",
        "a.b.c.",
        "a..c.d",
        ".a.b.c.d",
        "a.b.c.d.e",
        "a.b.c.d~",
        "a.b.c.d~x~y",
        "a.b.c.d~x+y",
        "a+b.c.d.e",
        "../../etc.passwd.x.y",
        "a.b.c/../d",
        "a.b.c.d/x",
        "/tmp.a.b.c",
        "a.b.c.d\n",
        std::string("a.b.c.d\0x", 9),
        "a.b.c.\xc3\xa9t\xc3\xa9",
        "a.b.c.d e",
        tooLong,
    };
    for (const std::string& id : invalid) {
        VerdanId::Fields fields;
        EXPECT_NE(VerdanId::ValidateDeviceIdAndExtractFields(id, fields), 0) << id;
        EXPECT_TRUE(fields.shortId.empty()) << id;
        // A preset value shows that a refused id leaves the caller's string as it was.
        std::string root = "untouched";
        EXPECT_NE(VerdanId::GetRootVerdanId(id, root), 0) << id;
        EXPECT_EQ(root, "untouched");
        EXPECT_FALSE(VerdanId::IsValid(id)) << id;
        EXPECT_FALSE(FileHelper::IsVerdanIdValid(id)) << id;
    }
    EXPECT_TRUE(VerdanId::IsValid("a.b.c." + std::string(194, 'x')));  // exactly 200 characters
}

TEST(VerdanIdTest, DeviceAndItsMeasurementsShareTheRootId)
{
    std::string deviceRoot;
    std::string measurementRoot;
    std::string qualifiedRoot;
    ASSERT_EQ(VerdanId::GetRootVerdanId("site1.gw01.meter07.81", deviceRoot), 0);
    ASSERT_EQ(VerdanId::GetRootVerdanId("site1.gw01.meter07.562", measurementRoot), 0);
    ASSERT_EQ(VerdanId::GetRootVerdanId("site1.gw01.meter07.W~max", qualifiedRoot), 0);
    EXPECT_EQ(deviceRoot, "site1.gw01.meter07.");
    EXPECT_EQ(measurementRoot, deviceRoot);
    EXPECT_EQ(qualifiedRoot, deviceRoot);
    // The root keeps its trailing dot, so appending a short id gives the full id back.
    EXPECT_EQ(deviceRoot + "81", "site1.gw01.meter07.81");
}
