// The host end of a real-time test: the device path opened with plain
// open/termios/read/write, as a service tool opens a serial port.
#pragma once

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

#include "link/platform_interfaces.hpp"

namespace velmor::emulator::test {

// Owns one descriptor on the device path for its whole life; every call works on it without
// blocking and waits through poll instead.
class PtyHost {
public:
    explicit PtyHost(const std::filesystem::path& path) {
        // O_NONBLOCK lets the loops below wait with poll and deadlines; O_NOCTTY stops the
        // terminal from becoming this process's controlling terminal.
        descriptor_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor_ < 0) throw std::runtime_error("cannot open " + path.string());
        termios settings{};
        ::tcgetattr(descriptor_, &settings);
        cfmakeraw(&settings);
        // CLOCAL makes the line ignore modem status, CREAD enables receiving.
        settings.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&settings, B921600);
        cfsetospeed(&settings, B921600);
        ::tcsetattr(descriptor_, TCSANOW, &settings);
    }
    ~PtyHost() { ::close(descriptor_); }
    PtyHost(const PtyHost&) = delete;
    PtyHost& operator=(const PtyHost&) = delete;

    void send(const Bytes& bytes) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t put = ::write(descriptor_, bytes.data() + written, bytes.size() - written);
            if (put > 0) {
                written += static_cast<std::size_t>(put);
            } else if (put < 0 && errno == EAGAIN) {
                pollfd poller{descriptor_, POLLOUT, 0};
                ::poll(&poller, 1, 100);
            } else {
                throw std::runtime_error("write to the device failed");
            }
        }
    }

    // Reads until `count` bytes came or `timeout` passed.
    Bytes receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        Bytes bytes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd poller{descriptor_, POLLIN, 0};
            // The extra millisecond keeps a remaining fraction under 1 ms from becoming a
            // zero-timeout spin; a timeout or interruption goes back to the deadline check.
            if (::poll(&poller, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            // Readiness without POLLIN means hangup or error, so what arrived so far is returned.
            if (!(poller.revents & POLLIN)) break;  // hung up
            Byte chunk[4096];
            // Asks for no more than is still missing, so bytes past `count` stay in the line for
            // the next call; e.g. count 10 with 3 held reads at most 7.
            const ssize_t got = ::read(descriptor_, chunk, std::min(sizeof chunk, count - bytes.size()));
            if (got <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }

    // Whether the line hangs up (the device vanished) within `timeout`.
    bool hangsUp(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd poller{descriptor_, POLLIN, 0};
            ::poll(&poller, 1, 10);
            if (poller.revents & (POLLHUP | POLLERR)) return true;
            if (poller.revents & POLLIN) {
                Byte chunk[256];
                const ssize_t got = ::read(descriptor_, chunk, sizeof chunk);
                // Data that arrived while waiting is read and dropped; a read of 0 or EIO is how a
                // terminal reports the other end closed.
                if (got == 0 || (got < 0 && errno == EIO)) return true;
            }
        }
        return false;
    }

private:
    int descriptor_ = -1;
};

}  // namespace velmor::emulator::test
