#include "link/records.hpp"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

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

namespace {

// Waits until the output takes bytes again; false when it cannot be waited for.
bool waitUntilWritable(int descriptor) {
    pollfd output{descriptor, POLLOUT, 0};
    for (;;) {
        if (::poll(&output, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

void StandardOutput::write(std::string_view record) {
    // A reader that went away (EPIPE; SIGPIPE is ignored by the program entry)
    // must not stop the procedure half-way, so a failed record is dropped
    // without a word.
    std::size_t written = 0;
    while (written < record.size()) {
        const ssize_t put = ::write(STDOUT_FILENO, record.data() + written, record.size() - written);
        if (put >= 0) {
            written += static_cast<std::size_t>(put);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitUntilWritable(STDOUT_FILENO)) return;
        } else if (errno != EINTR) {
            return;
        }
    }
}

}  // namespace velmor
