// Reading the data queries' parameters: codes, log lines and the order of reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "graph/kelm_object.h"
#include "support/log_capture.h"
#include "services/continuous/parameters_parser.h"
#include "services/integrated/parameters_parser.h"
#include "services/query/parameters_parser.h"

namespace {

using nlohmann::json;
using nuvl::Testing::LogCapture;
namespace Service = nuvl::VerdanExtensionHistorization::VerdanService;

// ID_A sorts before ID_B, since "meter07" is less than "meter08"; the checks on the order of the
// id set rely on this.
const std::string ID_A = "site1.gw01.meter07.562";
const std::string ID_B = "site1.gw01.meter08.562";

json ValidPayload()
{
    // The ids come out of order and with ID_B twice, so the parsed set must have sorted them and
    // dropped the repeat: three entries in, two out.
    return {{"measurement_id", {ID_B, ID_A, ID_B}},
            {"start_date", "2024-01-10T10:00:00"},
            {"end_date", "2024-01-10T12:00:00"},
            {"time_zone", "Europe/Paris"},
            {"interval", "Hour"}};
}

std::string Line(const std::string& tag, const std::string& rest) { return LogCapture::Head(tag) + rest; }
std::string Trace(const std::string& tag, const std::string& rest) { return LogCapture::TraceHead(tag) + rest; }

const std::string SHARED = "Query::ParametersParser";
const std::string CONTINUOUS = "ContinuousDataQuery::ParametersParser";
const std::string INTEGRATED = "IntegratedDataQuery::ParametersParser";

// The fields start empty, so one that holds text after a call was written by the parser.
struct Outputs {
    std::string start, end, zone, interval;
    std::set<std::string> ids;
};

// The interval is not passed, so out.interval stays empty for this entry. The outputs before the
// ids are all strings: two of them swapped here would still compile.
nuv::kelm::StatusCode ParseContinuous(const json& payload, Outputs& out)
{
    Service::ContinuousDataQuery::ParametersParser parser;
    return parser.ParseInvokeParameters(nuv::kelm::VerdanKELMInvokeParameters(payload), out.start, out.end, out.zone,
                                        out.ids);
}

nuv::kelm::StatusCode ParseIntegrated(const json& payload, Outputs& out)
{
    Service::IntegratedDataQuery::ParametersParser parser;
    return parser.ParseInvokeParameters(nuv::kelm::VerdanKELMInvokeParameters(payload), out.start, out.end, out.zone,
                                        out.interval, out.ids);
}

// The lines of levels 0 to 5 and 7, i.e. without the level-6 "Parse ... parameters" line.
std::vector<LogCapture::Line> WithoutInfo(const std::vector<LogCapture::Line>& lines)
{
    // The order of the lines is kept, because the callers compare the result as a whole vector.
    std::vector<LogCapture::Line> kept;
    for (const auto& line : lines) {
        if (line.first != 6) {
            kept.push_back(line);
        }
    }
    return kept;
}

// The complete log is compared, so a successful parse must write its single level-6 line and
// nothing else.
TEST(ContinuousParametersParser, ReadsAllArgumentsAndSortsTheIds)
{
    LogCapture capture;
    Outputs out;
    const json payload = ValidPayload();
    // ASSERT ends the test on a refusal, because the checks below dereference the first id and
    // read outputs that would not have been filled.
    ASSERT_EQ(ParseContinuous(payload, out), 0);
    EXPECT_EQ(out.ids, (std::set<std::string>{ID_A, ID_B}));
    EXPECT_EQ(*out.ids.begin(), ID_A);
    EXPECT_EQ(out.start, "2024-01-10T10:00:00");
    EXPECT_EQ(out.end, "2024-01-10T12:00:00");
    EXPECT_EQ(out.zone, "Europe/Paris");
    const std::vector<LogCapture::Line> expected = {
        {6, Line(CONTINUOUS, "ParseInvokeParameters: Parse continuous data query parameters [" + payload.dump() + "]")}};
    EXPECT_EQ(capture.Lines(), expected);
}

// One bad payload with what both entries must make of it. A line that only one entry writes does
// not belong here; the test of that entry adds it.
struct RefusalCase {
    const char* name;
    json payload;
    nuv::kelm::StatusCode code;
    // Must hold at least one line: the continuous test calls front() on it to see which operation
    // refused.
    std::vector<LogCapture::Line> sharedLines;  // lines of the shared operations, in order
};

// Each case starts from the valid payload and changes it; one table serves both entries.
std::vector<RefusalCase> RefusalCases()
{
    auto with = [](const std::string& key, const json& value) {
        json payload = ValidPayload();
        payload[key] = value;
        return payload;
    };
    auto without = [](const std::string& key) {
        json payload = ValidPayload();
        payload.erase(key);
        return payload;
    };
    // Two faults in one payload show the order of the checks: 28 for the id, and not 42 for the
    // missing start_date, means that the ids are judged first.
    json invalidIdNoStart = with("measurement_id", {"bad id"});
    invalidIdNoStart.erase("start_date");
    // The member exists, but one level down; the expected 42 says that only the top level is
    // searched.
    json nestedZone = without("time_zone");
    nestedZone["options"] = {{"time_zone", "UTC"}};
    // A missing member gives 42 and an empty id list 44, while an empty string or an invalid id
    // gives 28. A wrong type depends on the member: 42 for measurement_id or one of its elements,
    // 28 for a date or the zone. Ids are judged in sorted order, not in payload order: of
    // "z/../x", ID_A and "a b" the last is reported, because "a b" sorts first.
    return {
        {"no measurement_id", without("measurement_id"), 42,
         {{3, Line(SHARED, "ParseMeasurementsElement: Unable to get [measurement_id]")}}},
        {"measurement_id a string", with("measurement_id", ID_A), 42,
         {{3, Line(SHARED, "ParseMeasurementsElement: Unable to get [measurement_id]")}}},
        {"measurement_id holds a number", with("measurement_id", json::array({ID_A, 5})), 42,
         {{3, Line(SHARED, "ParseMeasurementsElement: Unable to get [measurement_id]")}}},
        {"empty measurement_id", with("measurement_id", json::array()), 44,
         {{7, Trace(SHARED, "ParseMeasurementsElement: 'measurement_id' is empty")}}},
        {"two invalid ids: only the first in order", with("measurement_id", {"z/../x", ID_A, "a b"}), 28,
         {{3, Line(SHARED, "ParseMeasurementsElement: Verdan id 'a b' is not valid")}}},
        {"empty id", with("measurement_id", {""}), 28,
         {{3, Line(SHARED, "ParseMeasurementsElement: Verdan id '' is not valid")}}},
        {"invalid id before a missing start", invalidIdNoStart, 28,
         {{3, Line(SHARED, "ParseMeasurementsElement: Verdan id 'bad id' is not valid")}}},
        {"start_date a number", with("start_date", 5), 28,
         {{3, Line(SHARED, "ParseStringElement: Wrong type for element [5]")}}},
        {"start_date null", with("start_date", nullptr), 28,
         {{3, Line(SHARED, "ParseStringElement: Wrong type for element [null]")}}},
        {"end_date an array", with("end_date", {"a"}), 28,
         {{3, Line(SHARED, "ParseStringElement: Wrong type for element [[\"a\"]]")}}},
        {"time_zone an object", with("time_zone", {{"é", true}}), 28,
         {{3, Line(SHARED, "ParseStringElement: Wrong type for element [{\"é\":true}]")}}},
        {"empty start_date", with("start_date", ""), 28,
         {{3, Line(SHARED, "ParseStringElement: Empty element [start_date]")}}},
        {"empty time_zone", with("time_zone", ""), 28,
         {{3, Line(SHARED, "ParseStringElement: Empty element [time_zone]")}}},
        {"no end_date", without("end_date"), 42,
         {{3, Line(SHARED, "ParseStringElement: Unable to get element [end_date] parameter")}}},
        {"no time_zone", without("time_zone"), 42,
         {{3, Line(SHARED, "ParseStringElement: Unable to get element [time_zone] parameter")}}},
        {"time_zone only nested", nestedZone, 42,
         {{3, Line(SHARED, "ParseStringElement: Unable to get element [time_zone] parameter")}}},
        {"start_date wrong type before missing end", [&] {
             // This case needs two changes, so a lambda called on the spot builds it. The start is
             // read before the end: its wrong type gives 28, and the missing end_date, which alone
             // would give 42, is never reported.
             json payload = with("start_date", false);
             payload.erase("end_date");
             return payload;
         }(), 28, {{3, Line(SHARED, "ParseStringElement: Wrong type for element [false]")}}},
    };
}

TEST(ContinuousParametersParser, RefusesEachBadArgumentWithItsCodeAndLine)
{
    // A new capture and new outputs for each case keep the lines and values of one refusal out of
    // the next.
    for (const auto& c : RefusalCases()) {
        LogCapture capture;
        Outputs out;
        EXPECT_EQ(ParseContinuous(c.payload, out), c.code) << c.name;
        auto expected = c.sharedLines;
        // Only a failure of the id list adds the entry's own line.
        if (c.sharedLines.front().second.find("ParseMeasurementsElement") != std::string::npos) {
            // The entry's line follows the shared one. "no measurement_id" therefore expects two
            // level-3 lines, "no end_date" just one.
            expected.push_back({3, Line(CONTINUOUS, "ParseInvokeParameters: Unable to parse continuous data query "
                                                    "parameters [" + c.payload.dump() + "]")});
        }
        EXPECT_EQ(WithoutInfo(capture.Lines()), expected) << c.name;
    }
}

// Same table and same codes as for the continuous entry, but this entry adds no line of its own,
// not even when the id list fails.
TEST(IntegratedParametersParser, RefusesEachBadArgumentWithItsCodeAndLineOnly)
{
    for (const auto& c : RefusalCases()) {
        LogCapture capture;
        Outputs out;
        EXPECT_EQ(ParseIntegrated(c.payload, out), c.code) << c.name;
        EXPECT_EQ(WithoutInfo(capture.Lines()), c.sharedLines) << c.name;
        // The payloads of the table all carry the interval "Hour", so an empty output shows that
        // the parser stopped before reading it.
        EXPECT_TRUE(out.interval.empty()) << c.name;
    }
}

// An empty interval is accepted with code 0, whereas an empty date or zone is refused with 28.
// Missing and wrongly typed intervals give the usual 42 and 28.
TEST(IntegratedParametersParser, ReadsTheIntervalLastAndAcceptsItEmpty)
{
    struct Case {
        const char* name;
        // Since null stands for a missing member, this table cannot express a payload whose
        // interval is an explicit null.
        json interval;  // null here means: leave the member out
        nuv::kelm::StatusCode code;
        std::string value;
    };
    const Case cases[] = {
        {"named", "Day", 0, "Day"},
        {"empty", "", 0, ""},
        {"missing", nullptr, 42, ""},
        {"number", 3, 28, ""},
    };
    for (const auto& c : cases) {
        json payload = ValidPayload();
        if (c.interval.is_null()) {
            payload.erase("interval");
        } else {
            payload["interval"] = c.interval;
        }
        LogCapture capture;
        Outputs out;
        EXPECT_EQ(ParseIntegrated(payload, out), c.code) << c.name;
        EXPECT_EQ(out.interval, c.value) << c.name;
        // The dates were read before the interval.
        EXPECT_EQ(out.zone, "Europe/Paris") << c.name;
        const auto lines = capture.Lines();
        // front() on an empty vector is undefined, so the test has to end here if nothing was
        // logged.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(),
                  (LogCapture::Line{6, Line(INTEGRATED, "ParseInvokeParameters: Parse integrated data query "
                                                        "parameters [" + payload.dump() + "]")}))
            << c.name;
    }
}

// The payload still holds valid dates and a zone, so empty outputs can only mean that the parser
// returned before reading them.
TEST(ParametersParser, EmptyIdListStopsBeforeAnyDateIsRead)
{
    LogCapture capture;
    json payload = ValidPayload();
    payload["measurement_id"] = json::array();
    Outputs out;
    EXPECT_EQ(ParseContinuous(payload, out), 44);
    EXPECT_TRUE(out.ids.empty());
    EXPECT_TRUE(out.start.empty());
    EXPECT_TRUE(out.zone.empty());
}

// Ids are collected first and judged afterwards: "bad id" sorts before ID_A and is refused, yet
// both are in the set. After a refusal the set must not be taken for a list of valid ids.
TEST(ParametersParser, KeepsTheIdsReadWhenAnIdIsRefused)
{
    LogCapture capture;
    const nuv::kelm::VerdanKELMInvokeParameters parameters(json{{"measurement_id", {ID_A, "bad id"}}});
    std::set<std::string> ids;
    EXPECT_EQ(Service::Query::ParametersParser::ParseMeasurementsElement(parameters, ids), 28);
    EXPECT_EQ(ids, (std::set<std::string>{ID_A, "bad id"}));
}

TEST(ParametersParser, StringElementLeavesTheOutputOnMissingOrWrongType)
{
    LogCapture capture;
    const nuv::kelm::VerdanKELMInvokeParameters parameters(json{{"n", 1}, {"e", ""}});
    // The same variable goes through all three calls, so the first two must leave "before" in
    // place for the later checks to mean anything.
    std::string value = "before";
    EXPECT_EQ(Service::Query::ParametersParser::ParseStringElement(parameters, "missing", false, value), 42);
    EXPECT_EQ(value, "before");
    EXPECT_EQ(Service::Query::ParametersParser::ParseStringElement(parameters, "n", true, value), 28);
    EXPECT_EQ(value, "before");
    EXPECT_EQ(Service::Query::ParametersParser::ParseStringElement(parameters, "e", false, value), 28);
    // An empty string is stored before it is refused, so here, unlike in the two refusals above,
    // the old value is lost.
    EXPECT_EQ(value, "");
}

TEST(ParametersParser, WritesNoLineBelowTheCurrentLevel)
{
    // The refusal line has level 3 and the "Parse" line level 6, both beyond the current level of
    // 2. Only the lines go away; the code is still 28.
    LogCapture capture(2);
    json payload = ValidPayload();
    payload["start_date"] = 5;
    Outputs out;
    EXPECT_EQ(ParseContinuous(payload, out), 28);
    EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
