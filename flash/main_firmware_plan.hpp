// The main-firmware plan as plain values: which sectors are erased in which
// order with which records, how many frames are written, and the progress
// value after each frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "flash/flash_frames.hpp"
#include "link/tables.hpp"

namespace velmor::main_plan {

inline constexpr const char* IMAGE_NAME = "main-1.44";
inline constexpr const char* IMAGE_TYPE = "bin";

struct SectorErase {
    std::uint8_t sector;
    std::uint8_t firstRecord;  // the first of nine records while the erase runs
    std::uint8_t finalRecord;  // after the reply was accepted
};

// Top sector first, down to the first sector of the application region.
inline constexpr std::array<SectorErase, 4> SECTOR_ERASES{{
    {7, 13, 22},
    {6, 23, 32},
    {5, 33, 42},
    {4, 43, 52},
}};
inline constexpr int RECORDS_WHILE_ERASING = 9;

// 448 units of 1,024 bytes, written two units per frame.
inline constexpr std::uint16_t BLOCK_COUNT = 448;
inline constexpr std::size_t FRAME_COUNT = BLOCK_COUNT / 2;
// The image bytes the plan sends: exactly the application region.
inline constexpr std::size_t IMAGE_BYTES_SENT = FRAME_COUNT * WRITE_DATA_LENGTH;
static_assert(IMAGE_BYTES_SENT == flash::INTERNAL_FLASH_APPL_SIZE);

// Progress after WRITE frame j of n: 55 + 42 * j / (n - 1), in single
// precision, each step rounded, then truncated.
std::uint8_t writeProgress(std::size_t frame, std::size_t frameCount);

}  // namespace velmor::main_plan
