// The records the programs write to standard output, one per line. They are the
// callers' only view of how far a procedure got.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor {

// "#P", the percentage in decimal without leading zeros, "*", line feed.
std::string progressRecord(std::uint8_t percentage);
// "#E", the text unchanged, "*", line feed.
std::string errorRecord(std::string_view error);
// The version notice an INFO reply with a known version text triggers.
inline constexpr std::string_view VERSION_NOTICE = "#A1*\n";

// Where records go. The real one is standard output; tests capture them.
class RecordOutput {
public:
    virtual ~RecordOutput() = default;
    // Called first by every procedure, so that no record is ever held back.
    virtual void makeUnbuffered() = 0;
    // Writes one whole record; a failed write is neither detected nor reported.
    virtual void write(std::string_view record) = 0;
};

// Standard output, written record by record with write(2), so that each
// record leaves whole in its call and none is held back.
class StandardOutput final : public RecordOutput {
public:
    void makeUnbuffered() override;
    // A full output (a caller's pipe left non-blocking, whose reader is late)
    // is waited for, as a blocking output would be; a record is dropped only
    // when the reader is gone (EPIPE) or the output fails.
    void write(std::string_view record) override;
};

}  // namespace velmor
