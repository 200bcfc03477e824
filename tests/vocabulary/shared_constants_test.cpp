/*
 * Checks the sizes and sample entries of the module and level containers.
 */
#include <gtest/gtest.h>

#include "vocabulary/shared_constants.h"

namespace {

namespace Vocabulary = nuvl::Vocabulary;

TEST(Vocabulary, ContainersAreBuiltFromTheirConstants)
{
    EXPECT_EQ(Vocabulary::PLATFORM_MODULES.size(), 14u);
    EXPECT_EQ(Vocabulary::PLATFORM_MODULES.count("historization"), 1u);
    EXPECT_EQ(Vocabulary::LEVEL_NAMES.size(), 3u);
    EXPECT_EQ(Vocabulary::LEVEL_NAMES.at("LOW"), "Low");
    EXPECT_EQ(Vocabulary::LEVEL_NAMES.at("MEDIUM"), "Medium");
    EXPECT_EQ(Vocabulary::LEVEL_NAMES.at("HIGH"), "High");
    // Keys are upper case; "Low" is a value, so looking it up as a key finds nothing.
    EXPECT_EQ(Vocabulary::LEVEL_NAMES.count("Low"), 0u);
}

}  // namespace
