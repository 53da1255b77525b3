#include "platform/posix_serial_port.hpp"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

#include "platform/held_lines.hpp"
#include "platform/posix_port_library.hpp"
#include "platform/serial_line.hpp"

namespace velmor::platform {

PosixSerialPort::PosixSerialPort(PosixPortLibrary& library, asio::io_context& context, std::string device,
                                 ModemLineRequest modemLines)
    : library_(&library), context_(context), device_(std::move(device)), modemLines_(std::move(modemLines)) {}

void PosixSerialPort::open() {
    if (isOpen()) return;
    if (const std::error_code error = openDevice()) raiseError(error);
}

std::error_code PosixSerialPort::openDevice() {
    // Non-blocking, so that a line waiting for carrier cannot hold the open
    // up, and so that a send can give up on a device that stopped reading.
    const int descriptor = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return lastSystemError();
    // The lock first: when another updater holds the device, its TIOCEXCL must
    // stay as it is, so nothing else is touched before the lock is ours.
    if (const std::error_code error = lockLine(descriptor)) {
        ::close(descriptor);
        return error;
    }
    std::error_code error = checkNotHeldExclusively(descriptor);
    if (!error) error = holdLine(descriptor);
    if (!error) error = takeOver(descriptor);
    if (error) {
        const StopSignalsDeferred deferred;
        letGo(descriptor);
        ::close(descriptor);
        return error;
    }
    ++opening_;
    announceOpened();
    startReading();
    return {};
}

// Saves the device's own settings and marks the line ours, recording both
// where a stop signal's handler finds them before anything else changes.
std::error_code PosixSerialPort::holdLine(int descriptor) {
    if (::tcgetattr(descriptor, &savedSettings_) != 0) return lastSystemError();
    const StopSignalsDeferred deferred;
    if (::ioctl(descriptor, TIOCEXCL) != 0) return lastSystemError();
    exclusiveSetHere_ = true;
    if (!rememberHeldLine(HeldLine{descriptor, savedSettings_, exclusiveSetHere_})) {
        return std::make_error_code(std::errc::too_many_files_open);
    }
    return {};
}

// Sets the line up and hands the descriptor to Asio; on failure the device
// keeps its own settings.
std::error_code PosixSerialPort::takeOver(int descriptor) {
    std::error_code error = applyLineSettings(descriptor);
    if (!error) error = switchModemLinesOff(descriptor, modemLines_);
    if (!error) {
        line_ = std::make_unique<asio::serial_port>(context_);
        line_->assign(descriptor, error);
        if (error) line_.reset();
    }
    if (error) (void)::tcsetattr(descriptor, TCSANOW, &savedSettings_);
    return error;
}

// Ends our hold on the line: our exclusive flag, the lock and the record the
// signal handler reads. With the stop signals deferred, just before the
// descriptor is closed.
void PosixSerialPort::letGo(int descriptor) {
    if (exclusiveSetHere_) (void)::ioctl(descriptor, TIOCNXCL);
    exclusiveSetHere_ = false;
    unlockLine(descriptor);
    forgetHeldLine(descriptor);
}

// Every setting at once, from the device's own: a rate change never leaves
// the line half set.
std::error_code PosixSerialPort::applyLineSettings(int descriptor) {
    const std::optional<speed_t> speed = speedForRate(baudRate_);
    if (!speed) return std::make_error_code(std::errc::invalid_argument);
    const termios settings = linkLineSettings(savedSettings_, *speed);
    if (::tcsetattr(descriptor, TCSANOW, &settings) != 0) return lastSystemError();
    lineRate_ = baudRate_;
    return {};
}

void PosixSerialPort::announceOpened() {
    // Queued, so that it runs only inside a timed wait; an opening that has
    // ended by then is not announced.
    asio::post(context_, [self = shared_from_this(), opening = opening_] {
        if (self->isOpen() && opening == self->opening_ && self->target_) self->target_->portOpened(*self);
    });
}

void PosixSerialPort::startReading() {
    // The handler holds the port, so that it outlives a callback target that
    // lets go of it (the port-removed callback does).
    line_->async_read_some(asio::buffer(readBuffer_),
                           [self = shared_from_this(), opening = opening_](const std::error_code& error,
                                                                           std::size_t count) {
                               self->readCompleted(opening, error, count);
                           });
}

void PosixSerialPort::readCompleted(unsigned opening, const std::error_code& error, std::size_t count) {
    // Cancelled by a close, or finished just before it: belongs to nobody.
    if (!isOpen() || opening != opening_) return;
    // A terminal read fails only when the line is gone (end of file, EIO,
    // ENXIO after a hang-up); reading on would fail again at once.
    if (error) {
        deviceRemoved(error);
        return;
    }
    if (target_) target_->dataReceived(*this, ByteView(readBuffer_.data(), count));
    // The callback may have closed the port, or closed and reopened it.
    if (isOpen() && opening == opening_) startReading();
}

void PosixSerialPort::deviceRemoved(const std::error_code& error) {
    // End of file carries no system error; a hung-up terminal reports EIO.
    raiseError(error == asio::error::eof ? std::error_code(EIO, std::system_category()) : error);
    if (target_) target_->portRemoved(*this);
    // Nothing to restore on a line that is gone.
    if (isOpen()) release(Settings::Abandon);
    // The device may come back, under a new terminal: it gets a new port.
    if (library_) library_->forget(*this);
}

bool PosixSerialPort::close() {
    if (!isOpen()) return false;
    release(Settings::Restore);
    return true;
}

void PosixSerialPort::release(Settings settings) {
    std::error_code ignored;
    line_->cancel(ignored);
    const int descriptor = line_->native_handle();
    if (settings == Settings::Restore) restoreSettings(descriptor);
    const StopSignalsDeferred deferred;
    letGo(descriptor);
    line_->close(ignored);
    line_.reset();
}

// The last bytes may leave at the link's rate, but only for as long as they
// need at that rate plus a margin: a device that stopped reading, or flow
// control that never lets go, must not hold the close. What did not leave by
// then is dropped, and the own settings come back without waiting.
void PosixSerialPort::restoreSettings(int descriptor) const {
    (void)waitForOutputToLeave([descriptor] { return queuedOutput(descriptor); }, lineRate_);
    (void)::tcflush(descriptor, TCOFLUSH);
    (void)::tcsetattr(descriptor, TCSANOW, &savedSettings_);
}

void PosixSerialPort::releaseForLibraryEnd() {
    (void)close();
    library_ = nullptr;
}

void PosixSerialPort::setBaudRate(std::uint32_t rate) {
    baudRate_ = rate;
    if (!isOpen()) return;
    if (const std::error_code error = applyLineSettings(line_->native_handle())) raiseError(error);
}

bool PosixSerialPort::send(ByteView block) {
    if (!isOpen()) return false;
    if (const std::error_code error = writeAll(line_->native_handle(), block, SEND_STALL_LIMIT)) {
        raiseError(error);
        return false;
    }
    return true;
}

void PosixSerialPort::raiseError(const std::error_code& error) {
    if (target_) target_->portError(*this, PortError{error.value(), error.message(), device_});
}

}  // namespace velmor::platform
