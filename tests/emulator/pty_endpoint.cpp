/*
 * Emulates a serial device on a pseudo-terminal. The emulator keeps the master side plus a slave
 * descriptor of its own, and exposes the slave through a stable path that is a symlink. create
 * opens and sets up a fresh terminal and repoints the link; disappear removes the link and closes
 * both descriptors; reappear calls them in that order, so the device returns under the same path,
 * possibly to a different slave node. The exclusive and lock flags are recorded so that create
 * applies them again to each new terminal. OpenWatch reports opens of a path through inotify, and
 * free helpers map and compare termios settings.
 */
#include "tests/emulator/pty_endpoint.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velmor::emulator {
namespace {

[[noreturn]] void fail(const std::string& what) {
    // errno is read while building the message, so this must run straight after the failing call.
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

termios rawDeviceSettings() {
    termios settings{};
    cfmakeraw(&settings);
    // Raw mode at 9600 baud; CLOCAL makes the line ignore modem control lines, and CREAD enables
    // the receiver.
    settings.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    return settings;
}

}  // namespace

PtyEndpoint::PtyEndpoint(std::filesystem::path path, std::optional<termios> initialSettings)
    : path_(std::move(path)), initialSettings_(initialSettings) {
    create();
}

PtyEndpoint::~PtyEndpoint() {
    // The path is removed again here because disappear skips removal once the master is already
    // closed.
    disappear();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void PtyEndpoint::create() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("grantpt/unlockpt");
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    slavePath_ = name;
    ownSlave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (ownSlave_ < 0) fail("open slave");
    // The settings given to the constructor, or the raw default, are applied to every terminal
    // create makes, including each reappearance.
    const termios settings = initialSettings_.value_or(rawDeviceSettings());
    if (::tcsetattr(ownSlave_, TCSANOW, &settings) != 0) fail("tcsetattr");
    // The master is non-blocking, so the draining loop in read stops when no more bytes are
    // pending.
    const int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    // Applies again what holdExclusively and holdByLock recorded, so those flags survive a
    // reappear.
    if (heldExclusively_ && ::ioctl(ownSlave_, TIOCEXCL) != 0) fail("TIOCEXCL");
    if (heldByLock_ && ::flock(ownSlave_, LOCK_EX | LOCK_NB) != 0) fail("flock");

    // Point the stable path at the new terminal in one step.
    const std::filesystem::path temporary = path_.string() + ".new";
    std::error_code ignored;
    // A leftover temporary would make create_symlink throw, since it is called without an
    // error_code.
    std::filesystem::remove(temporary, ignored);
    std::filesystem::create_symlink(slavePath_, temporary);
    std::filesystem::rename(temporary, path_);
}

void PtyEndpoint::disappear() {
    // The path goes with the device, as a USB device's node does: a link left
    // behind would lead to whichever terminal gets the freed number next.
    std::error_code ignored;
    // The link is removed before the descriptors are closed.
    if (master_ >= 0) std::filesystem::remove(path_, ignored);
    if (ownSlave_ >= 0) ::close(ownSlave_);
    if (master_ >= 0) ::close(master_);
    // Resetting both to -1 lets disappear run twice harmlessly and tells read, write and the other
    // members that the device is gone.
    ownSlave_ = -1;
    master_ = -1;
}

void PtyEndpoint::reappear() {
    disappear();
    create();
}

Bytes PtyEndpoint::read(std::chrono::milliseconds timeout) {
    Bytes bytes;
    // While the device is gone, this returns at once instead of waiting out the timeout.
    if (master_ < 0) return bytes;
    pollfd poller{master_, POLLIN, 0};
    // The timeout bounds the wait for the first data only; after that, the loop takes everything
    // already readable, which may be more than one answer.
    const int ready = ::poll(&poller, 1, static_cast<int>(timeout.count()));
    if (ready <= 0 || !(poller.revents & POLLIN)) return bytes;
    Byte chunk[4096];
    for (;;) {
        const ssize_t got = ::read(master_, chunk, sizeof chunk);
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

// The result may hold more than count bytes, since read drains all pending data, and fewer when
// the deadline passes.
Bytes PtyEndpoint::readExactly(std::size_t count, std::chrono::milliseconds timeout) {
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        Bytes more = read(left);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
}

bool PtyEndpoint::write(ByteView bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        if (master_ < 0) return false;
        const ssize_t put = ::write(master_, bytes.data() + written, bytes.size() - written);
        // A full master buffer gives EAGAIN; the loop waits up to 10 ms for room and retries until
        // everything is written or the device disappears.
        if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd poller{master_, POLLOUT, 0};
            ::poll(&poller, 1, 10);
            continue;
        }
        if (put < 0) return false;
        written += static_cast<std::size_t>(put);
    }
    return true;
}

termios PtyEndpoint::lineSettings() const {
    termios settings{};
    // Throws through fail when the device is gone, since master_ is then -1.
    if (::tcgetattr(master_, &settings) != 0) fail("tcgetattr");
    return settings;
}

std::optional<int> PtyEndpoint::modemLines() const {
    int lines = 0;
    // Returns nullopt when the ioctl fails, including when no slave descriptor is open.
    if (::ioctl(ownSlave_, TIOCMGET, &lines) != 0) return std::nullopt;
    return lines;
}

void PtyEndpoint::holdExclusively(bool hold) {
    heldExclusively_ = hold;
    // The flag is applied now if a terminal exists; otherwise it is only recorded for the next
    // create.
    if (ownSlave_ >= 0 && ::ioctl(ownSlave_, hold ? TIOCEXCL : TIOCNXCL) != 0) fail("TIOCEXCL/TIOCNXCL");
}

void PtyEndpoint::holdByLock(bool hold) {
    heldByLock_ = hold;
    // LOCK_NB makes the call fail instead of waiting when another holder has the lock.
    if (ownSlave_ >= 0 && ::flock(ownSlave_, hold ? LOCK_EX | LOCK_NB : LOCK_UN) != 0) fail("flock");
}

std::optional<bool> PtyEndpoint::exclusiveFlag() const {
    if (master_ < 0) return std::nullopt;
    // Opens a fresh descriptor on the slave just to query TIOCGEXCL; returns nullopt if the open
    // or the ioctl fails.
    const int descriptor = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    int exclusive = 0;
    const bool asked = ::ioctl(descriptor, TIOCGEXCL, &exclusive) == 0;
    ::close(descriptor);
    if (!asked) return std::nullopt;
    return exclusive != 0;
}

OpenWatch::OpenWatch(const std::filesystem::path& path) {
    descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor_ < 0) fail("inotify_init1");
    // The inotify descriptor is closed before throwing, because the destructor does not run for a
    // constructor that throws.
    if (::inotify_add_watch(descriptor_, path.c_str(), IN_OPEN) < 0) {
        ::close(descriptor_);
        fail("inotify_add_watch " + path.string());
    }
}

OpenWatch::~OpenWatch() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool OpenWatch::opened() {
    // Every event asked for is an open; reading them all keeps the queue from
    // overflowing on a watch that lives long.
    alignas(inotify_event) char events[4096];
    while (descriptor_ >= 0 && ::read(descriptor_, events, sizeof events) > 0) opened_ = true;
    return opened_;
}

// Returns 0 for any speed not listed.
unsigned long termiosSpeed(const termios& settings) {
    switch (cfgetospeed(&settings)) {
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
        case B460800: return 460800;
        case B921600: return 921600;
        default: return 0;
    }
}

termios cookedSettings() {
    termios settings{};
    // Every flag group differs from what cfmakeraw produces: canonical input with echo, 7 data
    // bits with parity and two stop bits, and flow control. VINTR and VEOF are Ctrl-C and Ctrl-D;
    // VMIN 0 with VTIME 5 ends a read after half a second without data.
    settings.c_iflag = ICRNL | IXON | IXOFF | IXANY | BRKINT | INPCK;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_cflag = CS7 | PARENB | CSTOPB | CREAD | CRTSCTS;
    settings.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    settings.c_cc[VINTR] = 3;
    settings.c_cc[VEOF] = 4;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 5;
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    return settings;
}

bool sameSettings(const termios& a, const termios& b) {
    // Only the flag words, both speeds, VMIN and VTIME are compared, so settings that differ only
    // in other control characters count as the same.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

}  // namespace velmor::emulator
