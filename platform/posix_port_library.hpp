// The real serial-port library on Linux: port objects by path, one per
// device, for paths that name a serial line the program may take. Termios,
// the locks and the modem lines are our own few lines (BorrowedLine); reads
// go through Asio on the program's event loop.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "link/platform_interfaces.hpp"
#include "platform/asio_event_loop.hpp"
#include "platform/borrowed_line.hpp"

namespace velmor::platform {

class PosixSerialPort;

class PosixPortLibrary final : public PortLibrary {
public:
    // `modemLines` makes the ports' modem-line requests; the kernel's unless a
    // test watches them.
    explicit PosixPortLibrary(AsioEventLoop& loop, ModemLineRequest modemLines = requestModemLines);
    ~PosixPortLibrary() override;
    PosixPortLibrary(const PosixPortLibrary&) = delete;
    PosixPortLibrary& operator=(const PosixPortLibrary&) = delete;

    std::shared_ptr<SerialPort> portForPath(const std::string& path) override;

private:
    friend class PosixSerialPort;
    void forget(const PosixSerialPort& port);

    AsioEventLoop& loop_;
    const ModemLineRequest modemLines_;
    // Live port objects by resolved device path.
    std::map<std::string, std::shared_ptr<PosixSerialPort>> ports_;
};

}  // namespace velmor::platform
