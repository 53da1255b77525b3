// One serial device on Linux, as the link object sees it: a port object that
// opens by borrowing the device's line (see BorrowedLine), reads it through
// Asio on the program's event loop, writes on the calling thread within a
// time limit, and gives the line back on close, removal or the library's end.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <system_error>

#include "link/platform_interfaces.hpp"
#include "platform/borrowed_line.hpp"

namespace velmor::platform {

class PosixPortLibrary;

class PosixSerialPort final : public SerialPort, public std::enable_shared_from_this<PosixSerialPort> {
public:
    // A closed port at 19,200 baud for the resolved device path `device`,
    // making its modem-line requests through `modemLines`.
    PosixSerialPort(PosixPortLibrary& library, asio::io_context& context, std::string device,
                    ModemLineRequest modemLines);
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    const std::string& devicePath() const { return device_; }

    void setCallbackTarget(PortCallbacks* target) override { target_ = target; }
    void open() override;
    bool close() override;
    bool isOpen() const override { return line_ != nullptr; }
    void setBaudRate(std::uint32_t rate) override;
    std::uint32_t baudRate() const override { return baudRate_; }
    bool send(ByteView block) override;

    // The library is going away: the device is released and the port no longer
    // reports to the library.
    void releaseForLibraryEnd();

private:
    std::error_code borrowLine();
    void announceOpened();
    void startReading();
    void readCompleted(unsigned opening, const std::error_code& error, std::size_t count);
    void deviceRemoved(const std::error_code& error);
    void release(BorrowedLine::Settings settings);
    void raiseError(const std::error_code& error);

    PosixPortLibrary* library_;
    asio::io_context& context_;
    const std::string device_;
    const ModemLineRequest modemLines_;
    PortCallbacks* target_ = nullptr;
    std::uint32_t baudRate_ = 19200;

    // Present while the port is open.
    std::unique_ptr<BorrowedLine> line_;
    // Counts the openings, so that a read finishing after its opening ended
    // (closed, perhaps reopened since) is recognised and dropped.
    unsigned opening_ = 0;
    std::array<Byte, 4096> readBuffer_{};
};

}  // namespace velmor::platform
