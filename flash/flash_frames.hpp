// The request frames of the flash writers. Each is built by a small pure
// function from the command's codes, looked up as the frame is built:
// request code, parameter length, little-endian parameters, and for WRITE the
// data. No checksum, no terminator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/platform_interfaces.hpp"

namespace velmor {

// Data bytes carried by every WRITE frame, and the frame's whole size.
inline constexpr std::size_t WRITE_DATA_LENGTH = 2048;
inline constexpr std::size_t WRITE_FRAME_SIZE = 2 + 8 + WRITE_DATA_LENGTH;

// ERASE of one internal-flash sector: [ERASE, 1, sector].
Bytes eraseSectorFrame(std::uint8_t sector);
// ERASE of one external-flash block: [ERASE, 2, block low byte, block high byte].
Bytes eraseBlockFrame(std::uint16_t block);
// [WRITE_START, 0] and [WRITE_END, 0].
Bytes writeStartFrame();
Bytes writeEndFrame();
// [WRITE, 8, address (4 bytes LE), 2,048 (4 bytes LE), the 2,048 data bytes].
// `data` must hold exactly WRITE_DATA_LENGTH bytes.
Bytes writeFrame(std::uint32_t address, ByteView data);

}  // namespace velmor
