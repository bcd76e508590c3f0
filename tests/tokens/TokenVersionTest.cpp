#include <gtest/gtest.h>

#include "tokens/TokenVersion.h"

// Only a lone digit 1-9 names a version; everything else an action must
// refuse reads as -1, and no setting reads as 0.
TEST(TokenVersionTest, ReadsOnlyALoneNonZeroDigit) {
    const struct {
        const char* setting;
        int expected;
    } cases[] = {
        {"", 0},   {"1", 1},   {"2", 2},   {"3", 3},  {"9", 9},   {"0", -1}, {"12", -1},
        {" 1", -1}, {"1 ", -1}, {"+1", -1}, {"a", -1}, {":", -1}, {"/", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(vsk::versionNumber(c.setting), c.expected) << '"' << c.setting << '"';
    EXPECT_EQ(vsk::versionNumber(std::string("2\0", 2)), -1);
}
