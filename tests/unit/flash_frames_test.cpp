/*
 * Fixes the byte layout of the flash command frames. Erase frames carry one sector byte or a
 * two-byte little-endian block number, so block 300 (0x12C) becomes 2C 01. Start and end frames
 * are two fixed bytes. A write frame is a 10-byte header followed by the data.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "flash/flash_frames.hpp"

namespace velmor {
namespace {

TEST(FlashFrames, EraseTransferStartAndEndFramesAreByteExact) {
    const struct {
        const char* name;
        Bytes frame;
        Bytes expected;
    } cases[] = {
        {"sector 7", eraseSectorFrame(7), {0x20, 0x01, 0x07}},
        {"sector 4", eraseSectorFrame(4), {0x20, 0x01, 0x04}},
        {"block 0", eraseBlockFrame(0), {0x20, 0x02, 0x00, 0x00}},
        {"block 1", eraseBlockFrame(1), {0x20, 0x02, 0x01, 0x00}},
        {"block 256", eraseBlockFrame(256), {0x20, 0x02, 0x00, 0x01}},
        {"block 300", eraseBlockFrame(300), {0x20, 0x02, 0x2C, 0x01}},
        {"block 511", eraseBlockFrame(511), {0x20, 0x02, 0xFF, 0x01}},
        {"write start", writeStartFrame(), {0x30, 0x00}},
        {"write end", writeEndFrame(), {0x32, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected) << c.name;
}

TEST(FlashFrames, WriteFrameCarriesAddressLengthAndExactlyTheDataGiven) {
    Bytes data(WRITE_DATA_LENGTH);
    // The first and last data bytes are set apart from the counting pattern, so a shift or a cut
    // at either end would show.
    std::iota(data.begin(), data.end(), Byte{0});
    data.back() = 0xFF;
    data.front() = 0xA5;
    const struct {
        std::uint32_t address;
        Bytes header;
    } cases[] = {
        {0x08010000, {0x31, 0x08, 0x00, 0x00, 0x01, 0x08, 0x00, 0x08, 0x00, 0x00}},
        {0x0807F800, {0x31, 0x08, 0x00, 0xF8, 0x07, 0x08, 0x00, 0x08, 0x00, 0x00}},
        {0x00000000, {0x31, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00}},
        {0x00000800, {0x31, 0x08, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00}},
        {0x01FFF800, {0x31, 0x08, 0x00, 0xF8, 0xFF, 0x01, 0x00, 0x08, 0x00, 0x00}},
    };
    // The header is 0x31 0x08, then the address in four little-endian bytes, then 00 08 00 00. The
    // 2058-byte frame is 10 header bytes plus the data; 0x08010000, for example, becomes 00 00 01
    // 08.
    for (const auto& c : cases) {
        const Bytes frame = writeFrame(c.address, data);
        ASSERT_EQ(frame.size(), 2058u);
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 10), c.header);
        EXPECT_EQ(Bytes(frame.begin() + 10, frame.end()), data);
    }
}

}  // namespace
}  // namespace velmor
