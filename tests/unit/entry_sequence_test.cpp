#include <filesystem>
#include <gtest/gtest.h>

#include "link/entry_sequence.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor {
namespace {

constexpr const char* FIRST = "Qz";
constexpr const char* SECOND = "k3Y-entry/Seq:42";

TEST(EntrySequenceSetting, AcceptsTwoPrintableLinesOfTwoAndSixteenBytes) {
    for (const std::string& content : {std::string(FIRST) + "\n" + SECOND + "\n", std::string(FIRST) + "\n" + SECOND,
                                      std::string("  \n") + "~~~~~~~~~~~~~~~~\n"}) {
        const EntrySequenceLoad load = parseEntrySequence(content);
        ASSERT_TRUE(load.sequence) << load.problem;
        EXPECT_EQ(load.sequence->first.size(), 2u);
        EXPECT_EQ(load.sequence->second.size(), 16u);
        EXPECT_TRUE(load.problem.empty());
    }
    // The loop checks only sizes, so this repeat checks that both lines come back byte for byte.
    const EntrySequenceLoad load = parseEntrySequence(std::string(FIRST) + "\n" + SECOND + "\n");
    ASSERT_TRUE(load.sequence) << load.problem;
    EXPECT_EQ(load.sequence->first, FIRST);
    EXPECT_EQ(load.sequence->second, SECOND);
}

// Problem texts are compared whole, so any change of wording in the parser has to be made here
// too.
constexpr const char* CARRIAGE_RETURN_ON_LINE_1 = "line 1 ends with a carriage return: end each line with a line feed alone";
constexpr const char* CARRIAGE_RETURN_ON_LINE_2 = "line 2 ends with a carriage return: end each line with a line feed alone";
constexpr const char* BYTE_ORDER_MARK = "starts with a UTF-8 byte-order mark (EF BB BF): save it as plain ASCII";

// What an editor adds of its own is named, before the lines are counted and
// measured.
TEST(EntrySequenceSetting, NamesCarriageReturnsAndAByteOrderMark) {
    // The three bytes of a UTF-8 byte-order mark, put in front of otherwise good content.
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        std::string content;
        const char* problem;
    } cases[] = {
        {std::string(FIRST) + "\r\n" + SECOND + "\r\n", CARRIAGE_RETURN_ON_LINE_1},
        {std::string(FIRST) + "\r\n" + SECOND, CARRIAGE_RETURN_ON_LINE_1},
        {std::string(FIRST) + "\r\n" + SECOND + "\r\n\r\n", CARRIAGE_RETURN_ON_LINE_1},
        {std::string(FIRST) + "\n" + SECOND + "\r\n", CARRIAGE_RETURN_ON_LINE_2},
        {std::string(FIRST) + "\n" + SECOND + "\r", CARRIAGE_RETURN_ON_LINE_2},
        {bom + FIRST + "\n" + SECOND + "\n", BYTE_ORDER_MARK},
        {bom + FIRST + "\r\n" + SECOND + "\r\n", BYTE_ORDER_MARK},
        // A carriage return elsewhere is a byte outside printable ASCII, and a
        // third line is one too many, whatever it ends with.
        {std::string("Q\rz\n") + SECOND + "\n", "line 1 holds 3 bytes, 2 expected"},
        {std::string(FIRST) + "\n" + SECOND + "\nxx\r\n", "holds 3 lines, 2 expected"},
        // Only the three bytes of a mark make one.
        {std::string("\xEF\xBB\n") + SECOND + "\n", "line 1 holds a byte outside printable ASCII at position 1"},
    };
    for (const auto& c : cases) {
        const EntrySequenceLoad load = parseEntrySequence(c.content);
        // Streaming c.problem only labels which case failed.
        EXPECT_FALSE(load.sequence) << c.problem;
        EXPECT_EQ(load.problem, c.problem);
    }
}

TEST(EntrySequenceSetting, RefusesMalformedTextsWithoutQuotingThem) {
    const struct {
        std::string content;
        const char* problem;
    } cases[] = {
        {"", "holds 0 lines, 2 expected"},
        {std::string(FIRST) + "\n", "holds 1 lines, 2 expected"},
        {std::string(FIRST) + "\n" + SECOND + "\n\n", "holds 3 lines, 2 expected"},
        {std::string(FIRST) + "\n" + SECOND + "\nxx", "holds 3 lines, 2 expected"},
        {std::string("Qzz\n") + SECOND + "\n", "line 1 holds 3 bytes, 2 expected"},
        {std::string(FIRST) + "\nk3Y-entry/Seq:4\n", "line 2 holds 15 bytes, 16 expected"},
        {std::string("Q\t\n") + SECOND + "\n", "line 1 holds a byte outside printable ASCII at position 2"},
        {std::string(FIRST) + "\nk3Y-entry/Seq:4\x7F\n", "line 2 holds a byte outside printable ASCII at position 16"},
        {std::string(FIRST) + "\nk3Y-entry/Seq:4\xC3\n", "line 2 holds a byte outside printable ASCII at position 16"},
        {std::string("Q") + '\0' + "\n" + SECOND + "\n", "line 1 holds a byte outside printable ASCII at position 2"},
    };
    for (const auto& c : cases) {
        const EntrySequenceLoad load = parseEntrySequence(c.content);
        EXPECT_FALSE(load.sequence) << c.problem;
        EXPECT_EQ(load.problem, c.problem);
        // No problem text may hold the second line, so a near miss of it is never echoed back.
        EXPECT_EQ(load.problem.find(SECOND), std::string::npos);
    }
}

// Gives each test its own sim::TempDir. write stores content under ENTRY_SEQUENCE_FILE and returns
// its path; directory lets other files be placed beside it.
class EntrySequenceFile : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& content) { return folder_.write(ENTRY_SEQUENCE_FILE, content); }
    const std::filesystem::path& directory() const { return folder_.path(); }

private:
    sim::TempDir folder_;
};

TEST_F(EntrySequenceFile, LoadsAWellFormedFile) {
    const EntrySequenceLoad load = loadEntrySequence(write(std::string(FIRST) + "\n" + SECOND + "\n"));
    ASSERT_TRUE(load.sequence) << load.problem;
    EXPECT_EQ(load.sequence->second, SECOND);
}

TEST_F(EntrySequenceFile, RefusesMissingUnreadableAndOversizedFiles) {
    // A missing file fails at open, with the system's error text after the colon.
    EXPECT_EQ(loadEntrySequence(directory() / "absent.conf").problem, "cannot be opened: No such file or directory");

    // A fifo, a device node and a directory are all refused as not regular files. A read that
    // fails carries the error text instead.
    const struct {
        sim::NotAFile kind;
        const char* problem;
    } notFiles[] = {
        {sim::NotAFile::Fifo, "is not a regular file"},
        {sim::NotAFile::DeviceNode, "is not a regular file"},
        {sim::NotAFile::Directory, "is not a regular file"},
        {sim::NotAFile::ReadFails, "cannot be read: Input/output error"},
    };
    for (const auto& c : notFiles) {
        const auto file = directory() / (std::string(sim::describe(c.kind)) + ".conf");
        sim::placeNotAFile(file, c.kind);
        EXPECT_EQ(loadEntrySequence(file).problem, c.problem) << sim::describe(c.kind);
    }
    // A file whose reported size differs from what is actually read is refused, not parsed.
    const auto untrue = directory() / "untrue-size.conf";
    sim::placeFileOfUntrueSize(untrue, sim::UntrueSize::AFewBytes);
    EXPECT_EQ(loadEntrySequence(untrue).problem, "changed while it was read");

    // With 1 MiB appended, the fault named is the length, not the count of lines.
    const EntrySequenceLoad huge = loadEntrySequence(write(std::string(FIRST) + "\n" + SECOND + "\n" + std::string(1 << 20, 'x')));
    EXPECT_FALSE(huge.sequence);
    EXPECT_EQ(huge.problem, "is longer than two lines of 2 and 16 bytes");
}

// A file with a mark or carriage returns is longer than the longest good one;
// it is still told for what it is.
TEST_F(EntrySequenceFile, NamesCarriageReturnsAndAByteOrderMarkRatherThanTheLength) {
    const std::string bom = "\xEF\xBB\xBF";
    // The CRLF form is 22 bytes against 20 for the longest good file (2+1+16+1), so it is already
    // too long.
    const std::string crlf = std::string(FIRST) + "\r\n" + SECOND + "\r\n";
    const struct {
        std::string content;
        const char* problem;
    } cases[] = {
        {crlf, CARRIAGE_RETURN_ON_LINE_1},
        {bom + FIRST + "\n" + SECOND + "\n", BYTE_ORDER_MARK},
        {bom + crlf, BYTE_ORDER_MARK},
        {crlf + std::string(1 << 20, 'x'), CARRIAGE_RETURN_ON_LINE_1},
        {bom + std::string(1 << 20, 'x'), BYTE_ORDER_MARK},
        {std::string(FIRST) + "\n" + SECOND + "\n" + std::string(1 << 20, '\r'), "is longer than two lines of 2 and 16 bytes"},
    };
    for (const auto& c : cases) {
        const EntrySequenceLoad load = loadEntrySequence(write(c.content));
        EXPECT_FALSE(load.sequence) << c.problem;
        EXPECT_EQ(load.problem, c.problem);
    }
}

}  // namespace
}  // namespace velmor
