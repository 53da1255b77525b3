// A folder of its own for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "link/platform_interfaces.hpp"

namespace velmor::sim {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes a file of that name in the folder, replacing any, and gives its path.
    std::filesystem::path write(const std::string& name, ByteView bytes) const {
        const auto file = path_ / name;
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
    std::filesystem::path write(const std::string& name, std::string_view text) const {
        return write(name, ByteView(reinterpret_cast<const Byte*>(text.data()), text.size()));
    }

private:
    std::filesystem::path path_;
};

// Bytes that differ from frame to frame and from 0xFF, from a seed.
Bytes patternedImage(std::size_t size, std::uint32_t seed);

// What a file's name may lead to instead of a readable regular file.
enum class NotAFile {
    Fifo,        // would block a plain open() for ever
    DeviceNode,  // a link to /dev/null: must not even be opened
    Directory,
    ReadFails,   // a regular file whose read fails (a link to /proc/self/mem, unreadable at 0)
};
inline constexpr NotAFile EVERY_NOT_A_FILE[] = {NotAFile::Fifo, NotAFile::DeviceNode, NotAFile::Directory,
                                                NotAFile::ReadFails};
const char* describe(NotAFile kind);
inline void PrintTo(NotAFile kind, std::ostream* out) { *out << describe(kind); }
// Puts one at `file`.
void placeNotAFile(const std::filesystem::path& file, NotAFile kind);

// A regular file whose open descriptor reports a size of 0 while a read gives
// bytes, the way a file looks that grew between its open and its read: a link
// to a file of /proc. It gives a few hundred bytes, or as many as are asked for.
enum class UntrueSize { AFewBytes, AsManyAsAskedFor };
// Puts one at `file`.
void placeFileOfUntrueSize(const std::filesystem::path& file, UntrueSize bytes);

}  // namespace velmor::sim
