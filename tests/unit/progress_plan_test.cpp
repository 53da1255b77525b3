/*
 * Checks the progress value each plan gives to every frame or block against the simulator's fixed
 * tables, and the shape of each curve: where it starts and ends, that it never falls, and how many
 * frames print each value.
 */
#include <gtest/gtest.h>

#include <map>

#include "flash/contents_plan.hpp"
#include "flash/main_firmware_plan.hpp"
#include "tests/sim/progress_tables.hpp"

namespace velmor {
namespace {

// Over 224 frames the value starts at 55, first moves at frame 6, reaches 76 at frame 112, and
// reaches 97 only at frame 223, the last one.
TEST(MainFirmwareProgress, RisesFrom55To97OverThe224Frames) {
    const struct {
        std::size_t frame;
        int value;
    } cases[] = {{0, 55}, {5, 55}, {6, 56}, {111, 75}, {112, 76}, {222, 96}, {223, 97}};
    for (const auto& c : cases) EXPECT_EQ(main_plan::writeProgress(c.frame, 224), c.value) << c.frame;

    const std::vector<int> table = sim::mainWriteRecords();
    ASSERT_EQ(table.size(), 224u);
    int previous = 55;
    for (std::size_t j = 0; j < 224; ++j) {
        const int value = main_plan::writeProgress(j, 224);
        EXPECT_GE(value, previous);
        EXPECT_EQ(value, table[j]) << j;
        EXPECT_EQ(value == 97, j == 223);
        previous = value;
    }
}

TEST(ContentsProgress, EraseRecordsSpendOneQuarterOfTheBlocksOnEachValue) {
    std::map<int, std::pair<int, int>> span;  // value -> first and last block
    const std::vector<int> table = sim::contentsEraseRecords();
    ASSERT_EQ(table.size(), 512u);
    for (std::uint16_t block = 0; block < 512; ++block) {
        const int value = contents_plan::eraseProgress(block);
        EXPECT_EQ(value, table[block]) << block;
        // A value's first block is stored once, when the value first appears; its last block is
        // overwritten each time, so with blocks rising it ends at the value's final block.
        if (!span.count(value)) span[value].first = block;
        span[value].second = block;
    }
    // Values 4 to 6 hold 128 blocks each, 7 only 127 (384 to 510), and 8 only the last block, 511.
    const std::map<int, std::pair<int, int>> expected{
        {4, {0, 127}}, {5, {128, 255}}, {6, {256, 383}}, {7, {384, 510}}, {8, {511, 511}}};
    EXPECT_EQ(span, expected);
}

TEST(ContentsProgress, WriteRecordsMatchTheirTableFrameForFrame) {
    std::map<int, int> frames;  // value -> how many frames print it
    std::map<int, std::size_t> first;
    const std::vector<int> table = sim::contentsWriteRecords();
    ASSERT_EQ(table.size(), 16384u);
    int previous = 9;
    for (std::size_t j = 0; j < 16384; ++j) {
        const int value = contents_plan::writeProgress(j);
        // ASSERT rather than EXPECT, so a mismatch ends the test instead of reporting up to 16384
        // failures.
        ASSERT_EQ(value, table[j]) << j;
        ASSERT_GE(value, previous) << j;
        previous = value;
        if (!frames.count(value)) first[value] = j;
        ++frames[value];
    }
    EXPECT_EQ(frames[9], 185);
    EXPECT_EQ(first[10], 185u);
    EXPECT_EQ(first[97], 16199u);
    EXPECT_EQ(frames[98], 1);
    EXPECT_EQ(first[98], 16383u);
    // The counts add up: 185 frames of 9, 88 values of 184 plus 6 extra frames, and one frame of
    // 98 give 185 + 16192 + 6 + 1 = 16384.
    for (int value = 10; value <= 97; ++value) {
        const bool longer = value == 21 || value == 34 || value == 47 || value == 59 || value == 72 || value == 85;
        EXPECT_EQ(frames[value], longer ? 185 : 184) << value;
    }
    EXPECT_EQ(frames.size(), 90u);  // 9 to 98, none missing
}

}  // namespace
}  // namespace velmor
