#include "link/resources.hpp"

#include <string>
#include <system_error>

namespace velmor {

std::optional<std::filesystem::path> findResource(const std::filesystem::path& directory, std::string_view name,
                                                  std::string_view type) {
    if (directory.empty()) return std::nullopt;
    std::string fileName(name);
    fileName.append(".").append(type);
    std::filesystem::path file = directory / fileName;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    return file;
}

}  // namespace velmor
