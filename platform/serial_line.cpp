#include "platform/serial_line.hpp"

#include <cerrno>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace velmor::platform {
namespace {

// Unix98 pseudo-terminal slaves: they have no entry under /sys/dev/char.
constexpr unsigned int FIRST_PTY_SLAVE_MAJOR = 136;
constexpr unsigned int LAST_PTY_SLAVE_MAJOR = 143;

constexpr tcflag_t flags(unsigned long bits) { return static_cast<tcflag_t>(bits); }

bool belongsToTtyClass(unsigned int major, unsigned int minor) {
    const std::filesystem::path subsystem =
        "/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(minor) + "/subsystem";
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(subsystem, error);
    return !error && target.filename() == "tty";
}

}  // namespace

std::error_code lastSystemError() {
    return {errno, std::system_category()};
}

bool isSerialTerminal(const std::filesystem::path& device) {
    struct stat status {};
    if (::stat(device.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return false;
    const unsigned int major = ::major(status.st_rdev);
    const unsigned int minor = ::minor(status.st_rdev);
    if (major >= FIRST_PTY_SLAVE_MAJOR && major <= LAST_PTY_SLAVE_MAJOR) return true;
    return belongsToTtyClass(major, minor);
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
    settings.c_cflag &= ~flags(CSTOPB | CRTSCTS);
    settings.c_cflag |= flags(CLOCAL | CREAD | HUPCL);
    settings.c_iflag &= ~flags(IXON | IXOFF | IXANY);
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    return settings;
}

std::error_code holdExclusively(int descriptor) {
    // The lock first: when another updater holds the device, its TIOCEXCL must
    // stay as it is, so nothing else is touched before the lock is ours.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) return lastSystemError();
    if (::ioctl(descriptor, TIOCEXCL) != 0) {
        const std::error_code error = lastSystemError();
        (void)::flock(descriptor, LOCK_UN);
        return error;
    }
    return {};
}

void releaseExclusiveHold(int descriptor) {
    (void)::ioctl(descriptor, TIOCNXCL);
    (void)::flock(descriptor, LOCK_UN);
}

std::error_code switchModemLinesOff(int descriptor) {
    const int lines = TIOCM_RTS | TIOCM_DTR;
    if (::ioctl(descriptor, TIOCMBIC, &lines) == 0) return {};
    if (errno == ENOTTY || errno == EINVAL) return {};
    return lastSystemError();
}

}  // namespace velmor::platform
