#include "link/entry_sequence.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmor {
namespace {

constexpr bool isPrintableAscii(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E;
}

EntrySequenceLoad failure(std::string problem) {
    return EntrySequenceLoad{std::nullopt, std::move(problem)};
}

// Anything longer than two full lines is malformed; reading a little more than
// that is enough to tell, and keeps a huge file from being read whole.
constexpr std::size_t LONGEST_VALID_FILE = EntrySequence::FIRST_LENGTH + 1 + EntrySequence::SECOND_LENGTH + 1;

}  // namespace

EntrySequenceLoad parseEntrySequence(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(content);
            break;
        }
        lines.push_back(content.substr(0, end));
        content.remove_prefix(end + 1);
    }
    if (lines.size() != 2) {
        return failure("holds " + std::to_string(lines.size()) + " lines, 2 expected");
    }
    const std::size_t expected[2] = {EntrySequence::FIRST_LENGTH, EntrySequence::SECOND_LENGTH};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string lineName = "line " + std::to_string(i + 1);
        if (lines[i].size() != expected[i]) {
            return failure(lineName + " holds " + std::to_string(lines[i].size()) + " bytes, " +
                           std::to_string(expected[i]) + " expected");
        }
        for (std::size_t k = 0; k < lines[i].size(); ++k) {
            if (!isPrintableAscii(lines[i][k])) {
                return failure(lineName + " holds a byte outside printable ASCII at position " +
                               std::to_string(k + 1));
            }
        }
    }
    return EntrySequenceLoad{EntrySequence{std::string(lines[0]), std::string(lines[1])}, {}};
}

EntrySequenceLoad loadEntrySequence(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        return failure(std::string("cannot be opened: ") + std::strerror(error));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return failure("is not a regular file");
    }
    std::string content(LONGEST_VALID_FILE + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return failure(std::string("cannot be read: ") + std::strerror(error));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    content.resize(filled);
    if (content.size() > LONGEST_VALID_FILE) {
        return failure("is longer than two lines of 2 and 16 bytes");
    }
    return parseEntrySequence(content);
}

}  // namespace velmor
