// Reading the files shipped beside the programs (the setting and the images).
// Only a regular file is ever read: a FIFO would block the program in open()
// for ever, and a device node must not be opened at all (opening a serial line
// raises its modem lines). The path is looked at first without opening it;
// then it is opened without blocking and the open descriptor is checked to be
// that same regular file, so nothing swapped in between is read either.
//
// The size the open descriptor reports is the file's: a read that gives more
// or fewer bytes than that size promises, or after which the size or the
// modification time has moved, is refused. A file truncated, grown or
// rewritten in place while it is read is never taken for a shorter image, nor
// for a mix of two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>

#include "link/platform_interfaces.hpp"

namespace velmor {

struct FileProblem {
    // ChangedWhileRead: its size or bytes moved between its open and the end
    // of a read.
    enum class Kind { CannotOpen, NotRegular, CannotRead, ChangedWhileRead };
    Kind kind;
    int number = 0;  // the system error number, for CannotOpen and CannotRead
};

class RegularFile {
public:
    explicit RegularFile(const std::filesystem::path& file);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Why the file cannot be read, if it cannot; set by the constructor or by
    // a failed read.
    const std::optional<FileProblem>& problem() const { return problem_; }

    // Fills `into` as far as the file goes and gives the number of bytes read;
    // nothing when the file is not open, a read fails or the file changed.
    std::optional<std::size_t> read(std::span<Byte> into);

    // Whether the file ends here: reading one more byte gives none.
    std::optional<bool> atEnd();

private:
    // Why the `filled` bytes just read into a buffer of `wanted` are not those
    // of the file as it was opened, if they are not: the size taken at the
    // open promised another number, or the file has moved since.
    std::optional<FileProblem> changeSinceOpen(std::size_t filled, std::size_t wanted) const;

    int descriptor_ = -1;
    std::optional<FileProblem> problem_;
    // The file as its descriptor showed it when opened, and how far it has
    // been read.
    std::uint64_t sizeAtOpen_ = 0;
    std::timespec modifiedAtOpen_{};
    std::uint64_t position_ = 0;
};

}  // namespace velmor
