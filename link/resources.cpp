/*
 * Finds a resource's file by name and type in a folder, and reads regular files through
 * RegularFile in two ways: whole, where a file longer than the buffer is refused by asking for one
 * byte past what fitted, or only its start. Each read gives nothing when the file cannot be opened
 * or read, or changed.
 */
#include "link/resources.hpp"

#include <string>
#include <system_error>

#include "link/regular_file.hpp"

namespace velmor {

std::optional<std::filesystem::path> findResource(const std::filesystem::path& directory, std::string_view name,
                                                  std::string_view type) {
    // An empty folder would leave a bare file name, which resolves against the current folder
    // instead.
    if (directory.empty()) return std::nullopt;
    std::string fileName(name);
    fileName.append(".").append(type);
    std::filesystem::path file = directory / fileName;
    std::error_code error;
    // The error_code form makes a path that cannot be examined count as absent instead of
    // throwing.
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    return file;
}

std::optional<std::size_t> readFileInto(const std::filesystem::path& file, std::span<Byte> buffer) {
    RegularFile reader(file);
    const std::optional<std::size_t> got = reader.read(buffer);
    if (!got) return std::nullopt;
    // One byte more than fits means the file is too long for the buffer.
    const std::optional<bool> ended = reader.atEnd();
    if (!ended || !*ended) return std::nullopt;
    return got;
}

std::optional<std::size_t> readFileStart(const std::filesystem::path& file, std::span<Byte> buffer) {
    RegularFile reader(file);
    return reader.read(buffer);
}

}  // namespace velmor
