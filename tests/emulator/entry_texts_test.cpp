/*
 * Tests parseEntryTexts on good and bad contents and readEntryTexts on a real file; a bad content
 * must throw a message containing neither fragment of the test texts.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/emulator/entry_texts.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::emulator {
namespace {

TEST(EntrySetting, ReadsTwoLinesOfTwoAndSixteenBytes) {
    // Covers a final line feed, a missing one, and lines made only of spaces and only of tildes,
    // which are expected to count as printable.
    for (const char* content : {"#v\nDiag!Entry-0815x\n", "#v\nDiag!Entry-0815x", "  \n~~~~~~~~~~~~~~~~\n"}) {
        const EntryTexts texts = parseEntryTexts(content);
        const std::string whole = content;
        EXPECT_EQ(texts.first, whole.substr(0, 2));
        EXPECT_EQ(texts.second, whole.substr(3, 16));
    }
}

TEST(EntrySetting, RejectsABadSettingWithoutQuotingIt) {
    // Covers empty content, missing or extra lines, wrong lengths, carriage returns, a tab and a
    // control byte. The \x01 literal is split from "0815x" because a \x escape takes every hex
    // digit that follows it; joined, they would form one escape.
    for (const char* content :
         {"", "#v", "#v\n", "#vx\nDiag!Entry-0815x\n", "#v\nDiag!Entry-0815\n", "#v\nDiag!Entry-0815xy\n",
          "#v\r\nDiag!Entry-0815x\n", "#v\nDiag!Entry-0815x\r\n", "#v\nDiag!Entry-0815x\n\n",
          "#v\nDiag!Entry-0815x\nmore\n", "#\t\nDiag!Entry-0815x\n", "#v\nDiag!Entry\x01" "0815x\n"}) {
        try {
            parseEntryTexts(content);
            ADD_FAILURE() << "accepted a bad setting";
        } catch (const std::invalid_argument& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.find("Diag!"), std::string::npos) << message;
            EXPECT_EQ(message.find("#v"), std::string::npos) << message;
        }
    }
}

TEST(EntrySetting, ReadsTheFileAndReportsAMissingOne) {
    const sim::TempDir folder;
    const std::filesystem::path file = folder.write("diag-entry.conf", "#v\nDiag!Entry-0815x\n");
    EXPECT_EQ(readEntryTexts(file).second, "Diag!Entry-0815x");
    std::filesystem::remove(file);
    // Once the file is gone, reading must fail with runtime_error rather than invalid_argument.
    EXPECT_THROW(readEntryTexts(file), std::runtime_error);
}

}  // namespace
}  // namespace velmor::emulator
