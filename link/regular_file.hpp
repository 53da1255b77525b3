// Reading the files shipped beside the programs (the setting and the images).
// Only a regular file is ever read: a FIFO would block the program in open()
// for ever, and a device node must not be opened at all (opening a serial line
// raises its modem lines). The path is looked at first without opening it;
// then it is opened without blocking and the open descriptor is checked to be
// that same regular file, so nothing swapped in between is read either.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

#include "link/platform_interfaces.hpp"

namespace velmor {

struct FileProblem {
    enum class Kind { CannotOpen, NotRegular, CannotRead };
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
    // nothing when the file is not open or a read fails.
    std::optional<std::size_t> read(std::span<Byte> into);

    // Whether the file ends here: reading one more byte gives none.
    std::optional<bool> atEnd();

private:
    int descriptor_ = -1;
    std::optional<FileProblem> problem_;
};

}  // namespace velmor
