// A NOR flash as the device holds it: erasing sets bytes to 0xFF, and the device
// writes only onto erased bytes.
#pragma once

#include <cstdint>

#include "tests/emulator/wire.hpp"

namespace velmor::emulator {

// What a flash holds before anything is erased: erased already, or the old
// firmware (zeros, or pseudo-random bytes) that only an erase clears, so that a
// host that forgets to erase is caught.
enum class OldContent { Erased, Zeros, Random };

class Flash {
public:
    Flash(std::uint32_t base, std::uint32_t size);

    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
    // Whether [address, address + length) lies wholly inside the flash.
    bool contains(std::uint32_t address, std::uint64_t length) const;
    bool isErased(std::uint32_t address, std::uint32_t length) const;

    // The range must lie inside the flash.
    void fill(std::uint32_t address, std::uint32_t length, OldContent content, std::uint64_t seed);
    void erase(std::uint32_t address, std::uint32_t length);
    void write(std::uint32_t address, ByteView data);
    ByteView view(std::uint32_t address, std::uint32_t length) const;
    ByteView all() const { return bytes_; }

private:
    std::size_t offset(std::uint32_t address) const { return address - base_; }

    std::uint32_t base_;
    Bytes bytes_;
};

}  // namespace velmor::emulator
