/*
 * Implements Flash as a vector of 64 KiB pages. Each page holds either real bytes or just a
 * description: an OldContent kind plus a seed, from which its bytes can be produced again. Every
 * range operation goes through forEachPiece, which checks the range and splits it at page edges.
 * Reads and erased checks produce unmaterialised pages into scratch memory without keeping them.
 * Writes and partial erases materialise the page first, while a whole-page erase turns the page
 * back into an Erased description.
 */
#include "tests/emulator/flash.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmor::emulator {
namespace {

// A small, fast generator: the old content only has to be reproducible and
// unlikely to contain a whole erased write chunk.
std::uint64_t splitMix(std::uint64_t& state) {
    // The state moves forward on each call, so successive calls yield successive 64-bit words of
    // one reproducible stream.
    std::uint64_t z = (state += 0x9E37'79B9'7F4A'7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBULL;
    return z ^ (z >> 31);
}

}  // namespace

Flash::Flash(std::uint32_t base, std::uint32_t size, OldContent content, std::uint64_t seed)
    : base_(base), pages_(size / PAGE_SIZE, Page{content, seed, {}}) {
    if (size % PAGE_SIZE != 0) throw std::invalid_argument("a flash is a whole number of pages");
}

bool Flash::contains(std::uint32_t address, std::uint64_t length) const {
    // Checking address >= base_ first keeps the subtraction from wrapping, and the sum is taken in
    // 64 bits. With base 0x1000 and size 0x20000, address 0x20F00 with length 0x200 gives 0x1FF00
    // + 0x200 = 0x20100 > 0x20000, so the result is false.
    return address >= base_ && std::uint64_t{address} - base_ + length <= size();
}

void Flash::check(std::uint32_t address, std::uint64_t length) const {
    if (!contains(address, length)) throw std::out_of_range("flash range outside the flash");
}

template <class Visit>
void Flash::forEachPiece(std::uint32_t address, std::uint64_t length, Visit&& visit) const {
    check(address, length);
    // With PAGE_SIZE 65536, a 1000-byte range starting at offset 65000 gives two pieces. The first
    // is page 0, inPage 65000, count 536, done 0; the second is page 1, inPage 0, count 464, done
    // 536.
    std::size_t offset = address - base_;
    std::size_t done = 0;
    while (done < length) {
        const std::size_t index = offset / PAGE_SIZE;
        const std::size_t inPage = offset % PAGE_SIZE;
        const std::size_t count = std::min<std::size_t>(PAGE_SIZE - inPage, static_cast<std::size_t>(length) - done);
        visit(index, inPage, count, done);
        offset += count;
        done += count;
    }
}

void Flash::produce(const Page& page, std::size_t index, Byte* out) const {
    switch (page.content) {
        case OldContent::Erased: std::memset(out, 0xFF, PAGE_SIZE); break;
        case OldContent::Zeros: std::memset(out, 0x00, PAGE_SIZE); break;
        case OldContent::Random: {
            // The seed is XORed with the page's absolute start address, so a given page always
            // regenerates the same bytes. The loop fills 8 bytes per word, in host byte order.
            std::uint64_t state = page.seed ^ (std::uint64_t{base_} + index * PAGE_SIZE);
            for (std::size_t i = 0; i < PAGE_SIZE; i += 8) {
                const std::uint64_t word = splitMix(state);
                std::memcpy(out + i, &word, 8);
            }
            break;
        }
    }
}

Flash::Page& Flash::materialise(std::size_t index) {
    Page& page = pages_[index];
    // An empty byte vector means the page is still a description; its old content is produced
    // once, so later writes land on that content.
    if (page.bytes.empty()) {
        page.bytes.resize(PAGE_SIZE);
        produce(page, index, page.bytes.data());
    }
    return page;
}

void Flash::setOldContent(std::uint32_t address, std::uint32_t length, OldContent content, std::uint64_t seed) {
    // Alignment is measured from base_. Each touched page is reset to a description, which drops
    // any bytes written to it.
    if ((address - base_) % PAGE_SIZE != 0 || length % PAGE_SIZE != 0) {
        throw std::invalid_argument("old content is set for whole pages");
    }
    forEachPiece(address, length, [&](std::size_t index, std::size_t, std::size_t, std::size_t) {
        pages_[index] = Page{content, seed, {}};
    });
}

bool Flash::isErased(std::uint32_t address, std::uint32_t length) const {
    bool erased = true;
    Bytes scratch;
    forEachPiece(address, length, [&](std::size_t index, std::size_t inPage, std::size_t count, std::size_t) {
        const Page& page = pages_[index];
        const Byte* bytes = page.bytes.data();
        if (page.bytes.empty()) {
            // An Erased description is all 0xFF by definition, so nothing is produced for it.
            if (page.content == OldContent::Erased) return;
            scratch.resize(PAGE_SIZE);
            produce(page, index, scratch.data());
            bytes = scratch.data();
        }
        // Once a piece fails, the && skips scanning later pieces, but those pieces are still
        // produced.
        erased = erased && std::all_of(bytes + inPage, bytes + inPage + count, [](Byte byte) { return byte == 0xFF; });
    });
    return erased;
}

void Flash::erase(std::uint32_t address, std::uint32_t length) {
    forEachPiece(address, length, [&](std::size_t index, std::size_t inPage, std::size_t count, std::size_t) {
        // A whole page goes back to an Erased description and frees its bytes; a partial range is
        // materialised and filled with 0xFF.
        if (count == PAGE_SIZE) {
            pages_[index] = Page{OldContent::Erased, 0, {}};
        } else {
            std::memset(materialise(index).bytes.data() + inPage, 0xFF, count);
        }
    });
}

void Flash::write(std::uint32_t address, ByteView data) {
    forEachPiece(address, data.size(), [&](std::size_t index, std::size_t inPage, std::size_t count, std::size_t done) {
        // Copies the data over whatever the page held; done is the offset into data.
        std::memcpy(materialise(index).bytes.data() + inPage, data.data() + done, count);
    });
}

Bytes Flash::read(std::uint32_t address, std::uint32_t length) const {
    Bytes out(length);
    Bytes scratch;
    forEachPiece(address, length, [&](std::size_t index, std::size_t inPage, std::size_t count, std::size_t done) {
        const Page& page = pages_[index];
        const Byte* bytes = page.bytes.data();
        if (page.bytes.empty()) {
            scratch.resize(PAGE_SIZE);
            produce(page, index, scratch.data());
            bytes = scratch.data();
        }
        std::memcpy(out.data() + done, bytes + inPage, count);
    });
    return out;
}

std::uint32_t Flash::checksum(std::uint32_t address, std::uint32_t length) const {
    // The CRC covers the bytes exactly as read returns them, including produced old content.
    return crc32(read(address, length));
}

}  // namespace velmor::emulator
