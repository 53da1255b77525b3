#include "link/entry_sequence.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "link/regular_file.hpp"

namespace velmor {
namespace {

constexpr bool isPrintableAscii(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E;
}

EntrySequenceLoad failure(std::string problem) {
    return EntrySequenceLoad{std::nullopt, std::move(problem)};
}

// Anything longer than two full lines is malformed.
constexpr std::size_t LONGEST_VALID_FILE = EntrySequence::FIRST_LENGTH + 1 + EntrySequence::SECOND_LENGTH + 1;
// What is read of the file: enough for two full lines with a byte-order mark
// and carriage returns besides, so that such a file is told for what it is
// rather than as a long one, and never the whole of a huge file.
constexpr std::size_t READ_LIMIT = 64;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The file's lines, without their line feeds; a last line without one counts.
std::vector<std::string_view> splitLines(std::string_view content) {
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
    return lines;
}

// Bytes that an editor adds of its own and that do not show in it: a
// byte-order mark before the first text, a carriage return at the end of one
// of the two lines (a file saved with CR LF line ends). Named as such, since
// the lengths they would otherwise be reported by say nothing to the user.
// `content` is the file's start; unless it was read to the file's end its last
// line may be cut short, and only the lines read whole are judged.
std::optional<std::string> editorBytesProblem(std::string_view content, bool readToItsEnd) {
    if (content.starts_with(BYTE_ORDER_MARK)) {
        return "starts with a UTF-8 byte-order mark (EF BB BF): save it as plain ASCII";
    }
    if (!readToItsEnd) content = content.substr(0, content.rfind('\n') + 1);
    const std::vector<std::string_view> lines = splitLines(content);
    for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), 2); ++i) {
        if (lines[i].ends_with('\r')) {
            return "line " + std::to_string(i + 1) + " ends with a carriage return: end each line with a line feed alone";
        }
    }
    return std::nullopt;
}

// What is wrong with the file, in the words of the one line the user sees.
std::string describe(const FileProblem& problem) {
    switch (problem.kind) {
        case FileProblem::Kind::CannotOpen: return std::string("cannot be opened: ") + std::strerror(problem.number);
        case FileProblem::Kind::NotRegular: return "is not a regular file";
        case FileProblem::Kind::CannotRead: return std::string("cannot be read: ") + std::strerror(problem.number);
        case FileProblem::Kind::ChangedWhileRead: return "changed while it was read";
    }
    return "cannot be read";
}

}  // namespace

EntrySequenceLoad parseEntrySequence(std::string_view content) {
    if (std::optional<std::string> problem = editorBytesProblem(content, true)) return failure(std::move(*problem));
    const std::vector<std::string_view> lines = splitLines(content);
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
    RegularFile reader(file);
    std::string content(READ_LIMIT, '\0');
    const std::optional<std::size_t> got =
        reader.read(std::span<Byte>(reinterpret_cast<Byte*>(content.data()), content.size()));
    if (!got) return failure(describe(*reader.problem()));
    content.resize(*got);
    // Checked first: both make a file longer than the longest good one.
    if (std::optional<std::string> problem = editorBytesProblem(content, *got < READ_LIMIT)) {
        return failure(std::move(*problem));
    }
    if (content.size() > LONGEST_VALID_FILE) {
        return failure("is longer than two lines of 2 and 16 bytes");
    }
    return parseEntrySequence(content);
}

}  // namespace velmor
