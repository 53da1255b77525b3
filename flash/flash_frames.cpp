#include "flash/flash_frames.hpp"

#include <algorithm>
#include <cassert>

#include "link/serial_link.hpp"
#include "link/tables.hpp"

namespace velmor {
namespace {

void putLittleEndian32(Bytes& frame, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) frame[at + i] = static_cast<Byte>((value >> (8 * i)) & 0xFF);
}

}  // namespace

Bytes eraseSectorFrame(std::uint8_t sector) {
    return Bytes{requestCode("ERASE"), 0x01, sector};
}

Bytes eraseBlockFrame(std::uint16_t block) {
    return Bytes{requestCode("ERASE"), 0x02, static_cast<Byte>(block & 0xFF), static_cast<Byte>((block >> 8) & 0xFF)};
}

Bytes writeStartFrame() {
    return simpleRequestFrame("WRITE_START");
}

Bytes writeEndFrame() {
    return simpleRequestFrame("WRITE_END");
}

Bytes writeFrame(std::uint32_t address, ByteView data) {
    assert(data.size() == WRITE_DATA_LENGTH);
    // The length travels as 32 bits, but it is the 16-bit constant 2,048, so its
    // upper two bytes are always zero.
    constexpr std::uint16_t length = WRITE_DATA_LENGTH;
    // Made as 0xFF first; every byte is then overwritten, so no fill byte is sent.
    Bytes frame(WRITE_FRAME_SIZE, 0xFF);
    frame[0] = requestCode("WRITE");
    frame[1] = 0x08;
    putLittleEndian32(frame, 2, address);
    putLittleEndian32(frame, 6, length);
    std::copy_n(data.begin(), std::min(data.size(), WRITE_DATA_LENGTH), frame.begin() + 10);
    return frame;
}

}  // namespace velmor
