#include "tests/emulator/flash.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmor::emulator {
namespace {

// A small, fast generator: the old content only has to be reproducible and
// unlikely to contain a whole erased write chunk.
std::uint64_t splitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E37'79B9'7F4A'7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBULL;
    return z ^ (z >> 31);
}

}  // namespace

Flash::Flash(std::uint32_t base, std::uint32_t size) : base_(base), bytes_(size, 0xFF) {}

bool Flash::contains(std::uint32_t address, std::uint64_t length) const {
    return address >= base_ && std::uint64_t{address} - base_ + length <= bytes_.size();
}

bool Flash::isErased(std::uint32_t address, std::uint32_t length) const {
    const ByteView range = view(address, length);
    return std::all_of(range.begin(), range.end(), [](Byte byte) { return byte == 0xFF; });
}

void Flash::fill(std::uint32_t address, std::uint32_t length, OldContent content, std::uint64_t seed) {
    if (!contains(address, length)) throw std::out_of_range("flash fill outside the flash");
    Byte* target = bytes_.data() + offset(address);
    switch (content) {
        case OldContent::Erased: std::memset(target, 0xFF, length); break;
        case OldContent::Zeros: std::memset(target, 0x00, length); break;
        case OldContent::Random: {
            std::uint64_t state = seed ^ address;
            for (std::uint32_t i = 0; i < length; i += 8) {
                const std::uint64_t word = splitMix(state);
                std::memcpy(target + i, &word, std::min<std::uint32_t>(8, length - i));
            }
            break;
        }
    }
}

void Flash::erase(std::uint32_t address, std::uint32_t length) { fill(address, length, OldContent::Erased, 0); }

void Flash::write(std::uint32_t address, ByteView data) {
    if (!contains(address, data.size())) throw std::out_of_range("flash write outside the flash");
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset(address)));
}

ByteView Flash::view(std::uint32_t address, std::uint32_t length) const {
    if (!contains(address, length)) throw std::out_of_range("flash range outside the flash");
    return ByteView(bytes_).subspan(offset(address), length);
}

}  // namespace velmor::emulator
