#include "link/records.hpp"

#include <cstdio>

namespace velmor {

std::string progressRecord(std::uint8_t percentage) {
    return "#P" + std::to_string(percentage) + "*\n";
}

std::string errorRecord(std::string_view error) {
    std::string record = "#E";
    record.append(error);
    record.append("*\n");
    return record;
}

void StandardOutput::makeUnbuffered() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void StandardOutput::write(std::string_view record) {
    // Unbuffered, so the record leaves in this call. A reader that went away
    // (EPIPE; SIGPIPE is ignored by the program entry) must not stop the
    // procedure half-way, so the result is deliberately dropped.
    (void)std::fwrite(record.data(), 1, record.size(), stdout);
}

}  // namespace velmor
