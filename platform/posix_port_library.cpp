#include "platform/posix_port_library.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "platform/device_paths.hpp"
#include "platform/posix_serial_port.hpp"

namespace velmor::platform {
namespace {

// The user's own screen, under whatever name (its /dev/pts path, say), is
// never the device: the frames and the entry texts would appear on it, and the
// terminal would be left raw for the run.
bool isCallersTerminal(const std::filesystem::path& device) {
    struct stat status {};
    return ::stat(device.c_str(), &status) == 0 && isOwnTerminal(status.st_rdev);
}

}  // namespace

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
    if (error || !isSerialTerminal(device) || isCallersTerminal(device)) return nullptr;

    std::shared_ptr<PosixSerialPort>& port = ports_[device.string()];
    if (!port) port = std::make_shared<PosixSerialPort>(*this, loop_.context(), device.string(), modemLines_);
    return port;
}

void PosixPortLibrary::forget(const PosixSerialPort& port) {
    const auto found = ports_.find(port.devicePath());
    if (found != ports_.end() && found->second.get() == &port) ports_.erase(found);
}

}  // namespace velmor::platform
