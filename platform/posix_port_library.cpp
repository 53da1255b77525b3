#include "platform/posix_port_library.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/posix_serial_port.hpp"
#include "platform/serial_line.hpp"

namespace velmor::platform {

PosixPortLibrary::PosixPortLibrary(AsioEventLoop& loop, ModemLineRequest modemLines)
    : loop_(loop), modemLines_(std::move(modemLines)) {}

PosixPortLibrary::~PosixPortLibrary() {
    for (auto& [device, port] : ports_) port->releaseForLibraryEnd();
}

std::shared_ptr<SerialPort> PosixPortLibrary::portForPath(const std::string& path) {
    if (path.empty()) return nullptr;
    // One port per device, whichever link or name leads to it.
    std::error_code error;
    const std::filesystem::path device = std::filesystem::canonical(path, error);
    if (error || !isSerialTerminal(device)) return nullptr;

    std::shared_ptr<PosixSerialPort>& port = ports_[device.string()];
    if (!port) port = std::make_shared<PosixSerialPort>(*this, loop_.context(), device.string(), modemLines_);
    return port;
}

void PosixPortLibrary::forget(const PosixSerialPort& port) {
    const auto found = ports_.find(port.devicePath());
    if (found != ports_.end() && found->second.get() == &port) ports_.erase(found);
}

}  // namespace velmor::platform
