/*
 * Checks that the table of interval names holds exactly four names in one spelling, and that an
 * appended measurement result carries its id under the same key that requests use.
 */
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "services/query/names.h"
#include "services/query/service.h"

namespace {

namespace Names = nuvl::VerdanExtensionHistorization::VerdanService::Query;

TEST(Names, IntervalMapAnswersOnlyTheFourNamesAsWritten)
{
    // The size together with the four lookups below proves that no further name is in the map. A
    // missing name makes at() throw, which fails the test.
    EXPECT_EQ(Names::INTERVAL_BY_NAME.size(), 4u);
    EXPECT_EQ(Names::INTERVAL_BY_NAME.at("Hour"), nuvl::TimeSeriesDatabase::HOUR);
    EXPECT_EQ(Names::INTERVAL_BY_NAME.at("Day"), nuvl::TimeSeriesDatabase::DAY);
    EXPECT_EQ(Names::INTERVAL_BY_NAME.at("Month"), nuvl::TimeSeriesDatabase::MONTH);
    EXPECT_EQ(Names::INTERVAL_BY_NAME.at("FullPeriod"), nuvl::TimeSeriesDatabase::FULL_PERIOD);
    for (const char* absent : {"hour", "DAY", "fullperiod", "Full Period", "Week", ""}) {
        EXPECT_EQ(Names::INTERVAL_BY_NAME.count(absent), 0u) << absent;
    }
}

TEST(Names, AnAnswerCarriesItsIdUnderTheRequestKey)
{
    // What a client reads back is keyed as what it sent.
    std::vector<nlohmann::json> results;
    nlohmann::json points = {{"datapoints", nlohmann::json::array()}};
    // The points object carries no id of its own, so the id found below must have been added by
    // this call.
    Names::Service::AppendMeasurementResult("site1.gw01.meter07.W", points, results);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at(Names::MEASUREMENT_ID_KEY), "site1.gw01.meter07.W");
}

}  // namespace
