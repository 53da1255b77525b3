// The files shipped with the programs: a resource of a name and a type is the
// file "<name>.<type>" in the folder the program runs from.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmor {

// The resource's file, or nothing when no such regular file lies there.
std::optional<std::filesystem::path> findResource(const std::filesystem::path& directory, std::string_view name,
                                                  std::string_view type);

}  // namespace velmor
