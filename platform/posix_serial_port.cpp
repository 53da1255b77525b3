#include "platform/posix_serial_port.hpp"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <utility>

#include "platform/line_output.hpp"
#include "platform/posix_port_library.hpp"

namespace velmor::platform {

PosixSerialPort::PosixSerialPort(PosixPortLibrary& library, asio::io_context& context, std::string device,
                                 ModemLineRequest modemLines)
    : library_(&library), context_(context), device_(std::move(device)), modemLines_(std::move(modemLines)) {}

void PosixSerialPort::open() {
    if (isOpen()) return;
    if (const std::error_code error = borrowLine()) raiseError(error);
}

std::error_code PosixSerialPort::borrowLine() {
    // Whatever fails or throws on the way, the line's owner gives back what
    // it took when it ends; only a line taken whole becomes the port's.
    auto line = std::make_unique<BorrowedLine>(context_);
    if (const std::error_code error = line->take(device_, baudRate_, modemLines_)) return error;
    line_ = std::move(line);
    ++opening_;
    announceOpened();
    startReading();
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
    line_->reader().async_read_some(asio::buffer(readBuffer_),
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
    if (isOpen()) release(BorrowedLine::Settings::Abandon);
    // The device may come back, under a new terminal: it gets a new port.
    if (library_) library_->forget(*this);
}

bool PosixSerialPort::close() {
    if (!isOpen()) return false;
    release(BorrowedLine::Settings::Restore);
    return true;
}

void PosixSerialPort::release(BorrowedLine::Settings settings) {
    line_->giveBack(settings);
    line_.reset();
}

void PosixSerialPort::releaseForLibraryEnd() {
    (void)close();
    library_ = nullptr;
}

void PosixSerialPort::setBaudRate(std::uint32_t rate) {
    baudRate_ = rate;
    if (!isOpen()) return;
    if (const std::error_code error = line_->setRate(rate)) raiseError(error);
}

bool PosixSerialPort::send(ByteView block) {
    if (!isOpen()) return false;
    if (const std::error_code error = writeAll(line_->descriptor(), block, SEND_STALL_LIMIT)) {
        raiseError(error);
        return false;
    }
    return true;
}

void PosixSerialPort::raiseError(const std::error_code& error) {
    if (target_) target_->portError(*this, PortError{error.value(), error.message(), device_});
}

}  // namespace velmor::platform
