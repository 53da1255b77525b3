// A NOR flash as the device holds it: erasing sets bytes to 0xFF, and the device
// writes only onto erased bytes. Pages of 64 KiB are materialised on their first
// write, so a 32 MiB flash that is mostly untouched costs next to nothing and a
// model can be made for every test.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/emulator/wire.hpp"

namespace velmor::emulator {

// What a flash holds before anything is erased: erased already, or the old
// firmware (zeros, or pseudo-random bytes) that only an erase clears, so that a
// host that forgets to erase is caught.
enum class OldContent { Erased, Zeros, Random };

class Flash {
public:
    static constexpr std::uint32_t PAGE_SIZE = 64 * 1024;

    // `size` is a whole number of pages.
    Flash(std::uint32_t base, std::uint32_t size, OldContent content = OldContent::Erased, std::uint64_t seed = 0);

    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(pages_.size()) * PAGE_SIZE; }
    // Whether [address, address + length) lies wholly inside the flash.
    bool contains(std::uint32_t address, std::uint64_t length) const;

    // Ranges must lie inside the flash; those of setOldContent are whole pages.
    void setOldContent(std::uint32_t address, std::uint32_t length, OldContent content, std::uint64_t seed);
    bool isErased(std::uint32_t address, std::uint32_t length) const;
    void erase(std::uint32_t address, std::uint32_t length);
    void write(std::uint32_t address, ByteView data);
    Bytes read(std::uint32_t address, std::uint32_t length) const;
    Bytes readAll() const { return read(base_, size()); }
    std::uint32_t checksum(std::uint32_t address, std::uint32_t length) const;

private:
    struct Page {
        OldContent content = OldContent::Erased;  // while `bytes` is empty
        std::uint64_t seed = 0;
        Bytes bytes;
    };
    // Calls visit(page, offset in page, count, offset in range) for each page
    // the range touches.
    template <class Visit>
    void forEachPiece(std::uint32_t address, std::uint64_t length, Visit&& visit) const;
    void produce(const Page& page, std::size_t index, Byte* out) const;
    Page& materialise(std::size_t index);
    void check(std::uint32_t address, std::uint64_t length) const;

    std::uint32_t base_;
    std::vector<Page> pages_;
};

}  // namespace velmor::emulator
