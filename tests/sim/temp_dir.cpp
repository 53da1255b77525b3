/*
 * Makes test inputs: a repeatable byte pattern from a seed, and entries at the image's name that
 * are a FIFO, a directory, or a link to /dev/null or to a /proc file instead of a readable regular
 * file.
 */
#include "tests/sim/temp_dir.hpp"

#include <sys/stat.h>

namespace velmor::sim {

Bytes patternedImage(std::size_t size, std::uint32_t seed) {
    Bytes image(size);
    std::uint32_t state = seed * 2654435761u + 1;
    // Each byte takes the state's top eight bits after three shift-xor steps, so the same size and
    // seed always give the same bytes.
    for (Byte& byte : image) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<Byte>(state >> 24);
    }
    return image;
}

const char* describe(NotAFile kind) {
    switch (kind) {
        case NotAFile::Fifo: return "a FIFO";
        case NotAFile::DeviceNode: return "a device node";
        case NotAFile::Directory: return "a directory";
        case NotAFile::ReadFails: return "a file whose read fails";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

void placeNotAFile(const std::filesystem::path& file, NotAFile kind) {
    switch (kind) {
        case NotAFile::Fifo:
            // A failure throws, so a test never goes on with the entry missing.
            if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
            return;
        case NotAFile::DeviceNode: std::filesystem::create_symlink("/dev/null", file); return;
        case NotAFile::Directory: std::filesystem::create_directory(file); return;
        case NotAFile::ReadFails: std::filesystem::create_symlink("/proc/self/mem", file); return;
    }
}

void placeFileOfUntrueSize(const std::filesystem::path& file, UntrueSize bytes) {
    // The process's own status, and its page map: eight bytes for every page
    // of its address space, read as far as one likes.
    std::filesystem::create_symlink(bytes == UntrueSize::AFewBytes ? "/proc/self/status" : "/proc/self/pagemap", file);
}

}  // namespace velmor::sim
