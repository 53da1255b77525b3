// The two texts that take the device into its diagnostic mode. They are a
// secret-ish setting: nothing here or in any caller prints, logs or dumps them,
// and error messages describe a bad setting without quoting it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmor::emulator {

inline constexpr std::size_t FIRST_TEXT_LENGTH = 2;
inline constexpr std::size_t SECOND_TEXT_LENGTH = 16;

struct EntryTexts {
    std::string first;   // 2 printable bytes
    std::string second;  // 16 printable bytes
};

// Whether both texts have their lengths and only printable bytes.
bool isValid(const EntryTexts& texts);

// The content of a diag-entry.conf: exactly two lines, 2 bytes then 16 bytes,
// each ended by a line feed (the last may lack it). Throws std::invalid_argument
// with a message that never contains the texts.
EntryTexts parseEntryTexts(std::string_view content);
// Reads and parses the file; throws std::runtime_error when it cannot be read.
EntryTexts readEntryTexts(const std::filesystem::path& file);

}  // namespace velmor::emulator
