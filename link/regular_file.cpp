/*
 * Reads a regular file while watching for it being replaced or changed. The constructor stats the
 * path, opens it and checks that the descriptor names the same regular file, then records its size
 * and modification time. Each read fills the span in full or up to the end, then fails if the
 * count, size or time no longer match those taken at open. Failures are kept in problem_.
 */
#include "link/regular_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor {

RegularFile::RegularFile(const std::filesystem::path& file) {
    struct stat before {};
    if (::stat(file.c_str(), &before) != 0) {
        problem_ = FileProblem{FileProblem::Kind::CannotOpen, errno};
        return;
    }
    if (!S_ISREG(before.st_mode)) {
        problem_ = FileProblem{FileProblem::Kind::NotRegular};
        return;
    }
    // O_NONBLOCK keeps the open from blocking if the path was swapped for a FIFO, and the check
    // below rejects such a swap.
    descriptor_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor_ < 0) {
        problem_ = FileProblem{FileProblem::Kind::CannotOpen, errno};
        return;
    }
    struct stat opened {};
    // The same device and inode as the earlier stat show the path was not replaced between stat
    // and open.
    const bool same = ::fstat(descriptor_, &opened) == 0 && S_ISREG(opened.st_mode) &&
                      opened.st_dev == before.st_dev && opened.st_ino == before.st_ino;
    if (!same) {
        problem_ = FileProblem{FileProblem::Kind::NotRegular};
        ::close(descriptor_);
        descriptor_ = -1;
        return;
    }
    sizeAtOpen_ = static_cast<std::uint64_t>(opened.st_size);
    modifiedAtOpen_ = opened.st_mtim;
}

RegularFile::~RegularFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<std::size_t> RegularFile::read(std::span<Byte> into) {
    if (descriptor_ < 0) return std::nullopt;
    std::size_t filled = 0;
    while (filled < into.size()) {
        const ssize_t got = ::read(descriptor_, into.data() + filled, into.size() - filled);
        // An interrupted read is retried and is not a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            problem_ = FileProblem{FileProblem::Kind::CannotRead, errno};
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (const std::optional<FileProblem> change = changeSinceOpen(filled, into.size())) {
        problem_ = change;
        return std::nullopt;
    }
    position_ += filled;
    return filled;
}

std::optional<FileProblem> RegularFile::changeSinceOpen(std::size_t filled, std::size_t wanted) const {
    const FileProblem changed{FileProblem::Kind::ChangedWhileRead};
    const std::uint64_t left = position_ < sizeAtOpen_ ? sizeAtOpen_ - position_ : 0;
    // Example: size at open 100, position 64, 64 wanted: left is 36, so exactly 36 bytes must
    // come; any other count means the file shrank or grew.
    if (filled != std::min<std::uint64_t>(left, wanted)) return changed;
    // As many bytes may still be other bytes: a rewrite in place shows in the
    // modification time.
    struct stat now {};
    if (::fstat(descriptor_, &now) != 0) return FileProblem{FileProblem::Kind::CannotRead, errno};
    const bool same = static_cast<std::uint64_t>(now.st_size) == sizeAtOpen_ &&
                      now.st_mtim.tv_sec == modifiedAtOpen_.tv_sec && now.st_mtim.tv_nsec == modifiedAtOpen_.tv_nsec;
    if (!same) return changed;
    return std::nullopt;
}

std::optional<bool> RegularFile::atEnd() {
    Byte beyond = 0;
    // A byte beyond the size at open counts as a change, so the answer is absent rather than
    // false.
    const std::optional<std::size_t> got = read(std::span<Byte>(&beyond, 1));
    if (!got) return std::nullopt;
    return *got == 0;
}

}  // namespace velmor
