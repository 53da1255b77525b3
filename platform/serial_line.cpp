#include "platform/serial_line.hpp"

#include <cerrno>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace velmor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Unix98 pseudo-terminal slaves: they have no entry under /sys/dev/char.
constexpr unsigned int FIRST_PTY_SLAVE_MAJOR = 136;
constexpr unsigned int LAST_PTY_SLAVE_MAJOR = 143;

// Start bit, 8 data bits and a stop bit: what one byte takes on the line.
constexpr std::uint64_t BITS_PER_BYTE = 10;

constexpr tcflag_t flags(unsigned long bits) { return static_cast<tcflag_t>(bits); }

bool belongsToTtyClass(const std::filesystem::path& entry) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry / "subsystem", error);
    return !error && target.filename() == "tty";
}

// Real ports sit on a bus (platform, PCI, USB, ...); the terminals the kernel
// makes up itself (tty, console, ptmx, the virtual consoles) have no device.
bool hasBusDevice(const std::filesystem::path& entry) {
    std::error_code error;
    return std::filesystem::symlink_status(entry / "device", error).type() != std::filesystem::file_type::not_found;
}

// A legacy UART port that the kernel reserved but found no chip for reads 0
// from its "type"; a driver without that file has a port behind every entry.
bool isPortWithoutUart(const std::filesystem::path& entry) {
    std::ifstream type(entry / "type");
    int kind = -1;
    return type >> kind && kind == 0;
}

}  // namespace

std::error_code lastSystemError() {
    return {errno, std::system_category()};
}

bool isSerialTerminal(const std::filesystem::path& device, const std::filesystem::path& sysfs) {
    struct stat status {};
    if (::stat(device.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return false;
    const unsigned int major = ::major(status.st_rdev);
    const unsigned int minor = ::minor(status.st_rdev);
    if (major >= FIRST_PTY_SLAVE_MAJOR && major <= LAST_PTY_SLAVE_MAJOR) return true;
    const std::filesystem::path entry = sysfs / "dev" / "char" / (std::to_string(major) + ":" + std::to_string(minor));
    return belongsToTtyClass(entry) && hasBusDevice(entry) && !isPortWithoutUart(entry);
}

std::optional<speed_t> speedForRate(std::uint32_t rate) {
    switch (rate) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 3500000: return B3500000;
        case 4000000: return B4000000;
        default: return std::nullopt;
    }
}

termios linkLineSettings(termios base, speed_t speed) {
    termios settings = base;
    // Raw: no line editing, echo, signals, translation or output processing;
    // this also gives 8 data bits without parity.
    ::cfmakeraw(&settings);
    // cfmakeraw clears IGNBRK, so a BREAK (a device resetting, a cable
    // plugged in) would reach the receive buffer as a 0x00 byte and could be
    // taken for the start of a reply; without parity there is nothing to check.
    settings.c_iflag |= flags(IGNBRK);
    settings.c_iflag &= ~flags(INPCK);
    settings.c_cflag &= ~flags(CSTOPB | CRTSCTS);
    settings.c_cflag |= flags(CLOCAL | CREAD | HUPCL);
    settings.c_iflag &= ~flags(IXON | IXOFF | IXANY);
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    return settings;
}

std::error_code lockLine(int descriptor) {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) return lastSystemError();
    return {};
}

void unlockLine(int descriptor) {
    (void)::flock(descriptor, LOCK_UN);
}

std::error_code checkNotHeldExclusively(int descriptor) {
    int exclusive = 0;
    if (::ioctl(descriptor, TIOCGEXCL, &exclusive) != 0) return lastSystemError();
    if (exclusive != 0) return std::make_error_code(std::errc::device_or_resource_busy);
    return {};
}

int requestModemLines(int descriptor, unsigned long request, int lines) {
    return ::ioctl(descriptor, request, &lines);
}

std::error_code switchModemLinesOff(int descriptor, const ModemLineRequest& request) {
    if (request(descriptor, TIOCMBIC, TIOCM_RTS | TIOCM_DTR) == 0) return {};
    if (errno == ENOTTY || errno == EINVAL) return {};
    return lastSystemError();
}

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
