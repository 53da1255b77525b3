// The diagnostic-mode entry sequence: the programs' one setting, two texts of
// printable ASCII (2 and 16 bytes) that the device takes as its key to the
// diagnostic mode. It is supplied next to the programs, never built in, and its
// texts never appear in any message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmor {

struct EntrySequence {
    static constexpr std::size_t FIRST_LENGTH = 2;
    static constexpr std::size_t SECOND_LENGTH = 16;
    std::string first;
    std::string second;
};

inline constexpr const char* ENTRY_SEQUENCE_FILE = "diag-entry.conf";

struct EntrySequenceLoad {
    std::optional<EntrySequence> sequence;
    // What is wrong, without any of the file's bytes; empty when loaded.
    std::string problem;
};

// Checks the file's text: exactly two lines, the 2-byte text then the 16-byte
// text, every byte 0x20 to 0x7E, each line ended by a line feed (the last may
// lack it). A byte-order mark at the start and a carriage return ending either
// line are named as such, before the lines are counted and measured.
EntrySequenceLoad parseEntrySequence(std::string_view content);
EntrySequenceLoad loadEntrySequence(const std::filesystem::path& file);

}  // namespace velmor
