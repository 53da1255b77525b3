// One serial device on Linux: opened exclusively, set to the link's line
// settings, read through Asio on the program's event loop, written on the
// calling thread within a time limit, and given back on close, removal, the
// library's end or a stop signal.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <termios.h>

#include "link/platform_interfaces.hpp"
#include "platform/serial_line.hpp"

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
    std::error_code openDevice();
    std::error_code holdLine(int descriptor);
    std::error_code takeOver(int descriptor);
    void letGo(int descriptor);
    std::error_code applyLineSettings(int descriptor);
    void announceOpened();
    void startReading();
    void readCompleted(unsigned opening, const std::error_code& error, std::size_t count);
    void deviceRemoved(const std::error_code& error);
    enum class Settings { Restore, Abandon };
    void release(Settings settings);
    void restoreSettings(int descriptor) const;
    void raiseError(const std::error_code& error);

    PosixPortLibrary* library_;
    asio::io_context& context_;
    const std::string device_;
    const ModemLineRequest modemLines_;
    PortCallbacks* target_ = nullptr;
    std::uint32_t baudRate_ = 19200;

    // Present while the port is open.
    std::unique_ptr<asio::serial_port> line_;
    // The device's own settings, put back when the port closes.
    termios savedSettings_{};
    // The rate the line runs at now; a stored rate the line refused is not it.
    std::uint32_t lineRate_ = 0;
    // Whether this opening set TIOCEXCL, and so must clear it.
    bool exclusiveSetHere_ = false;
    // Counts the openings, so that a read finishing after its opening ended
    // (closed, perhaps reopened since) is recognised and dropped.
    unsigned opening_ = 0;
    std::array<Byte, 4096> readBuffer_{};
};

}  // namespace velmor::platform
