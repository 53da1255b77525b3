// The files shipped with the programs: a resource of a name and a type is the
// file "<name>.<type>" in the folder the program runs from.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "link/platform_interfaces.hpp"

namespace velmor {

// The resource's file, or nothing when no such regular file lies there.
std::optional<std::filesystem::path> findResource(const std::filesystem::path& directory, std::string_view name,
                                                  std::string_view type);

// Both reads below take regular files only (see RegularFile) and give nothing
// when the file cannot be opened or read, or changed while it was read: a read
// error or a truncated file is never taken for a shorter one.

// Reads the whole file into the start of `buffer` and gives the number of
// bytes read; nothing when it holds more bytes than the buffer (the buffer is
// never overrun).
std::optional<std::size_t> readFileInto(const std::filesystem::path& file, std::span<Byte> buffer);

// Reads the start of the file, as far as `buffer` goes, and gives the number
// of bytes read; whatever lies beyond is never read, however large the file.
std::optional<std::size_t> readFileStart(const std::filesystem::path& file, std::span<Byte> buffer);

}  // namespace velmor
