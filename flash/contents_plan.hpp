// The contents plan as plain values: the external flash is written whole, from
// address 0, as 512 erased blocks and 16,384 frames, with progress from 4 to 99.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash/flash_frames.hpp"
#include "link/tables.hpp"

namespace velmor::contents_plan {

inline constexpr const char* IMAGE_NAME = "contents-1.0.0.2";
inline constexpr const char* IMAGE_TYPE = "bin";

inline constexpr std::uint16_t BLOCK_COUNT = 512;
inline constexpr std::size_t FRAME_COUNT = flash::EXTERNAL_FLASH_SIZE / WRITE_DATA_LENGTH;
static_assert(FRAME_COUNT == 16384);

// After ERASE block i: 4 + i / 511 * 4; after WRITE frame j: 9 + j / 16,383 * 89.
// Single precision, in that order, truncated.
std::uint8_t eraseProgress(std::uint16_t block);
std::uint8_t writeProgress(std::size_t frame);

}  // namespace velmor::contents_plan
