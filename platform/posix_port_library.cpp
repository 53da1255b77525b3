// Placeholder while the serial layer is written: no path names a port yet.
#include "platform/posix_port_library.hpp"

namespace velmor::platform {
class PosixSerialPort {};
PosixPortLibrary::PosixPortLibrary(AsioEventLoop& loop) : loop_(loop) {}
PosixPortLibrary::~PosixPortLibrary() = default;
std::shared_ptr<SerialPort> PosixPortLibrary::portForPath(const std::string&) { return nullptr; }
void PosixPortLibrary::forget(const PosixSerialPort&) {}
}  // namespace velmor::platform
