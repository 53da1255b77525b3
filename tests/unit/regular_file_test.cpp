/*
 * Checks that RegularFile refuses a read, reporting ChangedWhileRead, when the file it opened is
 * cut, grown or rewritten before or after its bytes are read, while a file swapped under its name
 * by rename still reads whole. For each case the fixture writes a fresh 4096-byte patterned image
 * and back-dates its modification time by a day, and helper functions then change the file in the
 * ways under test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "link/regular_file.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor {
namespace {

using Path = std::filesystem::path;

// Length of every placed image; rewriteInPlace writes exactly this many bytes so the length stays
// the same.
constexpr std::size_t FILE_SIZE = 4096;

void appendTo(const Path& file, std::size_t count) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const Bytes more(count, 0x5A);
    out.write(reinterpret_cast<const char*>(more.data()), static_cast<std::streamsize>(more.size()));
}

// New bytes over the old ones, the length kept.
void rewriteInPlace(const Path& file) {
    // Opening with in and out together keeps the existing bytes; out alone would truncate the file
    // first.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    const Bytes other(FILE_SIZE, 0xA5);
    out.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
}

// Another file put in its place, as a careful installer does.
void replaceUnderItsName(const Path& file) {
    const Path other = file.parent_path() / "replacement";
    std::ofstream(other, std::ios::binary) << "another image";
    // The rename swaps only the directory entry; a reader that already opened the old file still
    // holds it.
    std::filesystem::rename(other, file);
}

// Reduces the reader's problem to its kind, or nullopt when there is none, so it can be compared
// with EXPECT_EQ.
std::optional<FileProblem::Kind> problemOf(const RegularFile& reader) {
    if (!reader.problem()) return std::nullopt;
    return reader.problem()->kind;
}

class ChangingFile : public ::testing::Test {
protected:
    // The file, with a modification time well in the past, so that any write
    // to it moves that time, however coarse the clock.
    Path place() {
        const Path file = folder_.write("image.bin", original);
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
        return file;
    }

    const Bytes original = sim::patternedImage(FILE_SIZE, 1);

private:
    sim::TempDir folder_;
};

TEST_F(ChangingFile, IsRefusedWhenItChangesBetweenItsOpenAndItsRead) {
    const struct {
        const char* name;
        std::size_t wanted;  // the size of the buffer read into
        std::function<void(const Path&)> change;
        bool refused;
    } cases[] = {
        {"left alone, read whole", FILE_SIZE + 1, [](const Path&) {}, false},
        {"left alone, its start read", 1000, [](const Path&) {}, false},
        // The open descriptor keeps the file it opened, and that one is whole.
        {"replaced under its name", FILE_SIZE + 1, replaceUnderItsName, false},
        {"truncated", FILE_SIZE + 1, [](const Path& file) { std::filesystem::resize_file(file, 1000); }, true},
        {"emptied", FILE_SIZE + 1, [](const Path& file) { std::filesystem::resize_file(file, 0); }, true},
        {"truncated inside its start", 2048, [](const Path& file) { std::filesystem::resize_file(file, 1000); }, true},
        {"truncated beyond its start", 2048, [](const Path& file) { std::filesystem::resize_file(file, 3000); }, true},
        {"grown", FILE_SIZE + 1, [](const Path& file) { appendTo(file, 100); }, true},
        {"grown beyond its start", 2048, [](const Path& file) { appendTo(file, 100); }, true},
        {"rewritten in place at the same length", FILE_SIZE + 1, rewriteInPlace, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Path file = place();
        RegularFile reader(file);
        ASSERT_FALSE(reader.problem());
        c.change(file);

        Bytes into(c.wanted);
        const std::optional<std::size_t> got = reader.read(into);
        if (c.refused) {
            EXPECT_FALSE(got);
            EXPECT_EQ(problemOf(reader), FileProblem::Kind::ChangedWhileRead);
            continue;
        }
        EXPECT_EQ(problemOf(reader), std::nullopt);
        ASSERT_TRUE(got);
        // A buffer of 4097 gets all 4096 bytes; one of 1000 gets 1000.
        const std::size_t expected = std::min(c.wanted, FILE_SIZE);
        EXPECT_EQ(*got, expected);
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + static_cast<long>(expected), into.begin()));
    }
}

// All 4096 bytes are read before one byte is appended; atEnd then returns false and the change is
// recorded as the reader's problem.
TEST_F(ChangingFile, ThatGrowsOnceItsBytesAreReadIsRefusedAtItsEnd) {
    const Path file = place();
    RegularFile reader(file);
    Bytes into(FILE_SIZE);
    ASSERT_EQ(reader.read(into), FILE_SIZE);
    appendTo(file, 1);
    EXPECT_FALSE(reader.atEnd());
    EXPECT_EQ(problemOf(reader), FileProblem::Kind::ChangedWhileRead);
}

}  // namespace
}  // namespace velmor
