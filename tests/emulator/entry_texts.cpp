/*
 * Reads and checks the two entry texts. parseEntryTexts splits the content into exactly two lines
 * and checks each for its length and printable bytes. readEntryTexts feeds it a whole file, and
 * isValid applies the same length and byte rules to texts already in memory. Every error message
 * names a line by number and length only, never by its content.
 */
#include "tests/emulator/entry_texts.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/emulator/wire.hpp"

namespace velmor::emulator {
namespace {

// An empty text passes here; the length checks are what turn it away.
bool allPrintable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return isPrintable(static_cast<Byte>(c)); });
}

// Checks one line without ever quoting it: the message names only its number,
// its length and the rule it breaks.
void checkLine(std::string_view line, std::size_t number, std::size_t length) {
    // Length is checked before the bytes, so a line that is both too short and unprintable reports
    // its length.
    if (line.size() != length) {
        throw std::invalid_argument("entry setting line " + std::to_string(number) + " must hold " +
                                    std::to_string(length) + " bytes, not " + std::to_string(line.size()));
    }
    if (!allPrintable(line)) {
        throw std::invalid_argument("entry setting line " + std::to_string(number) +
                                    " holds a byte that is not printable ASCII");
    }
}

}  // namespace

bool isValid(const EntryTexts& texts) {
    return texts.first.size() == FIRST_TEXT_LENGTH && texts.second.size() == SECOND_TEXT_LENGTH &&
           allPrintable(texts.first) && allPrintable(texts.second);
}

EntryTexts parseEntryTexts(std::string_view content) {
    // A carriage return before the line feed stays in the line, so "\r\n" endings fail the length
    // or byte check.
    const std::size_t firstEnd = content.find('\n');
    if (firstEnd == std::string_view::npos) throw std::invalid_argument("entry setting must have two lines");
    std::string_view rest = content.substr(firstEnd + 1);
    // Only one final line feed is removed, so content ending in "\n\n" keeps a line feed and is
    // refused as more than two lines.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    if (rest.find('\n') != std::string_view::npos) throw std::invalid_argument("entry setting must have exactly two lines");
    const std::string_view first = content.substr(0, firstEnd);
    checkLine(first, 1, FIRST_TEXT_LENGTH);
    // An empty second line, as in content ending right after the first line feed, fails here with
    // length 0.
    checkLine(rest, 2, SECOND_TEXT_LENGTH);
    return EntryTexts{std::string(first), std::string(rest)};
}

EntryTexts readEntryTexts(const std::filesystem::path& file) {
    // Binary mode keeps line endings as stored, so the parser sees every byte.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the entry setting " + file.string());
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parseEntryTexts(content);
}

}  // namespace velmor::emulator
