/*
 * Pins the exact bytes of a progress record, an error record and the version notice.
 */
#include <gtest/gtest.h>

#include "link/records.hpp"

namespace velmor {
namespace {

// The percentage is plain decimal with no padding, and every uint8_t value up to 255 is printed as
// it is.
TEST(ProgressRecord, IsTagPercentageInDecimalStarAndLineFeed) {
    const struct {
        std::uint8_t percentage;
        const char* bytes;
    } cases[] = {
        {0, "#P0*\n"}, {5, "#P5*\n"}, {7, "#P7*\n"}, {10, "#P10*\n"}, {100, "#P100*\n"}, {255, "#P255*\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(progressRecord(c.percentage), c.bytes) << int(c.percentage);
}

TEST(ErrorRecord, CarriesTheTextUnchangedEvenWhenItBreaksTheLineForm) {
    EXPECT_EQ(errorRecord("abc"), "#Eabc*\n");
    EXPECT_EQ(errorRecord(""), "#E*\n");
    // A star or line feed inside the text is neither escaped nor removed.
    EXPECT_EQ(errorRecord("a*b\nc"), "#Ea*b\nc*\n");
    EXPECT_EQ(errorRecord("\xC3\xA9t\xC3\xA9"), "#E\xC3\xA9t\xC3\xA9*\n");
}

TEST(VersionNotice, IsOneRecordLine) {
    EXPECT_EQ(VERSION_NOTICE, "#A1*\n");
}

}  // namespace
}  // namespace velmor
