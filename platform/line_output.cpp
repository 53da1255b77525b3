#include "platform/line_output.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "platform/system_error.hpp"

namespace velmor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Start bit, 8 data bits and a stop bit: what one byte takes on the line.
constexpr std::uint64_t BITS_PER_BYTE = 10;

}  // namespace

std::error_code writeAll(int descriptor, ByteView block, std::chrono::milliseconds stallLimit) {
    std::size_t written = 0;
    Clock::time_point lastProgress = Clock::now();
    while (written < block.size()) {
        const ssize_t put = ::write(descriptor, block.data() + written, block.size() - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            lastProgress = Clock::now();
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return lastSystemError();

        // No room: wait for some, but only for what is left of the limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastProgress + stallLimit - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) return std::make_error_code(std::errc::timed_out);
        pollfd room{descriptor, POLLOUT, 0};
        // A hang-up or error wakes the poll too; the next write then reports it.
        if (::poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return lastSystemError();
    }
    return {};
}

std::chrono::milliseconds drainAllowance(std::size_t queuedBytes, std::uint32_t rate) {
    if (rate == 0) return DRAIN_MARGIN;
    const std::uint64_t bits = static_cast<std::uint64_t>(queuedBytes) * BITS_PER_BYTE;
    // Rounded up: a byte that needs part of a millisecond still needs it.
    const std::uint64_t milliseconds = (bits * 1000 + rate - 1) / rate;
    return std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds)) + DRAIN_MARGIN;
}

bool waitForOutputToLeave(const std::function<std::optional<std::size_t>()>& queuedBytes, std::uint32_t rate) {
    const std::optional<std::size_t> atStart = queuedBytes();
    if (!atStart) return false;
    if (*atStart == 0) return true;
    const Clock::time_point deadline = Clock::now() + drainAllowance(*atStart, rate);
    for (;;) {
        std::this_thread::sleep_for(DRAIN_POLL);
        const std::optional<std::size_t> left = queuedBytes();
        if (!left) return false;
        if (*left == 0) return true;
        if (Clock::now() >= deadline) return false;
    }
}

std::optional<std::size_t> queuedOutput(int descriptor) {
    int queued = 0;
    if (::ioctl(descriptor, TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

}  // namespace velmor::platform
