#include "link/resources.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velmor {
namespace {

// An open file that closes itself.
class FileReader {
public:
    explicit FileReader(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
    ~FileReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool isRegularFile() const {
        struct stat status {};
        return fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    }

    // Fills `into` as far as the file goes; nothing on a read error.
    std::optional<std::size_t> read(std::span<Byte> into) {
        std::size_t filled = 0;
        while (filled < into.size()) {
            const ssize_t got = ::read(fd_, into.data() + filled, into.size() - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::nullopt;
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        return filled;
    }

private:
    int fd_;
};

}  // namespace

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

std::optional<Bytes> readWholeFile(const std::filesystem::path& file) {
    FileReader reader(file);
    if (!reader.isRegularFile()) return std::nullopt;
    Bytes content;
    constexpr std::size_t CHUNK = 64 * 1024;
    for (;;) {
        const std::size_t before = content.size();
        content.resize(before + CHUNK);
        const std::optional<std::size_t> got = reader.read(std::span<Byte>(content).subspan(before));
        if (!got) return std::nullopt;
        content.resize(before + *got);
        if (*got < CHUNK) return content;
    }
}

std::optional<std::size_t> readFileInto(const std::filesystem::path& file, std::span<Byte> buffer) {
    FileReader reader(file);
    if (!reader.isRegularFile()) return std::nullopt;
    const std::optional<std::size_t> got = reader.read(buffer);
    if (!got) return std::nullopt;
    // One byte more than fits means the file is too long for the buffer.
    Byte beyond = 0;
    const std::optional<std::size_t> extra = reader.read(std::span<Byte>(&beyond, 1));
    if (!extra || *extra != 0) return std::nullopt;
    return got;
}

}  // namespace velmor
