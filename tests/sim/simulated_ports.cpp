/*
 * Keeps one slot per path, holding the plugged device, an optional open refusal and one shared
 * port object. Ports log every host-side action at the loop's time and pass sent blocks straight
 * to the device. Bytes from the device and the opened notice go through loop events, so they reach
 * the host only during a wait. Unplugging drops the slot's port, so the first portForPath after a
 * replug makes a new object.
 */
#include "tests/sim/simulated_ports.hpp"

#include <cerrno>
#include <cstring>

namespace velmor::sim {

std::string describe(const PortEvent& event) {
    const char* kind = "?";
    switch (event.kind) {
        case PortEvent::Kind::Opened: kind = "Opened"; break;
        case PortEvent::Kind::OpenFailed: kind = "OpenFailed"; break;
        case PortEvent::Kind::BaudSet: kind = "BaudSet"; break;
        case PortEvent::Kind::Sent: kind = "Sent"; break;
        case PortEvent::Kind::SendRefused: kind = "SendRefused"; break;
        case PortEvent::Kind::Closed: kind = "Closed"; break;
        case PortEvent::Kind::Removed: kind = "Removed"; break;
    }
    // The time is truncated to whole milliseconds, so 1500 µs shows as 1 ms.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(event.at).count();
    return std::string(kind) + " " + std::to_string(milliseconds) + " ms " + std::to_string(event.baudRate) + " Bd";
}

void SimPort::open() {
    // Opening a port that is already open logs nothing and raises nothing.
    if (open_) return;
    auto slot = library_.slots_.find(path_);
    if (slot == library_.slots_.end() || slot->second.device == nullptr) {
        library_.log(PortEvent::Kind::OpenFailed, *this);
        // The failure reaches the error callback at once, not in a wait.
        raiseError(ENOENT);
        return;
    }
    if (slot->second.refusal) {
        library_.log(PortEvent::Kind::OpenFailed, *this);
        raiseError(*slot->second.refusal);
        return;
    }
    open_ = true;
    library_.log(PortEvent::Kind::Opened, *this);
    std::weak_ptr<SimPort> self = weak_from_this();
    // The opened callback waits for the next wait. The weak pointer and the re-check skip it if
    // the port was freed or closed in the meantime.
    library_.loop_.post([self] {
        auto port = self.lock();
        if (port && port->open_ && port->target_) port->target_->portOpened(*port);
    });
}

bool SimPort::close() {
    if (!open_) return false;
    open_ = false;
    library_.log(PortEvent::Kind::Closed, *this);
    return true;
}

void SimPort::setBaudRate(std::uint32_t rate) {
    // The rate is kept even while the port is closed, so the next Opened event shows it; only an
    // open port logs BaudSet.
    baudRate_ = rate;
    if (open_) library_.log(PortEvent::Kind::BaudSet, *this);
}

bool SimPort::send(ByteView block) {
    if (!open_) {
        library_.log(PortEvent::Kind::SendRefused, *this, Bytes(block.begin(), block.end()));
        return false;
    }
    library_.log(PortEvent::Kind::Sent, *this, Bytes(block.begin(), block.end()));
    auto slot = library_.slots_.find(path_);
    // The device gets the block synchronously, so its stamp is the sending moment.
    if (slot != library_.slots_.end() && slot->second.device) slot->second.device->received(block);
    return true;
}

void SimPort::raiseError(int number) {
    if (target_) target_->portError(*this, PortError{number, std::strerror(number), path_});
}

std::shared_ptr<SerialPort> SimPortLibrary::portForPath(const std::string& path) {
    // An empty or unplugged path gets no object; otherwise each call returns the same object for
    // the path.
    if (path.empty()) return nullptr;
    auto slot = slots_.find(path);
    if (slot == slots_.end() || slot->second.device == nullptr) return nullptr;
    if (!slot->second.port) {
        slot->second.port = std::make_shared<SimPort>(*this, path);
        ++portObjectsMade_;
    }
    return slot->second.port;
}

void SimPortLibrary::plug(const std::string& path, SimDevice& device) {
    slots_[path].device = &device;
}

void SimPortLibrary::unplug(const std::string& path) {
    auto slot = slots_.find(path);
    if (slot == slots_.end()) return;
    slot->second.device = nullptr;
    // The slot loses its port object even if the port is closed, but a closed port gets no
    // callbacks and no Removed event.
    std::shared_ptr<SimPort> port = std::move(slot->second.port);
    if (!port || !port->open_) return;
    // Both callbacks run while the port still reads as open; only after them is it closed and the
    // removal logged.
    port->raiseError(EIO);
    if (port->target_) port->target_->portRemoved(*port);
    port->open_ = false;
    log(PortEvent::Kind::Removed, *port);
}

void SimPortLibrary::refuseOpen(const std::string& path, std::optional<int> errorNumber) {
    slots_[path].refusal = errorNumber;
}

void SimPortLibrary::deliver(const std::string& path, Bytes bytes) {
    auto slot = slots_.find(path);
    // Openness is checked now and again when the event runs, so bytes meant for a closed port are
    // lost either way.
    if (slot == slots_.end() || !slot->second.port || !slot->second.port->open_) return;
    std::weak_ptr<SimPort> weak = slot->second.port;
    loop_.post([weak, data = std::move(bytes)] {
        auto port = weak.lock();
        // Bytes the library read before a close are dropped with the close.
        if (port && port->open_ && port->target_) port->target_->dataReceived(*port, data);
    });
}

std::vector<Bytes> SimPortLibrary::sentBlocks() const {
    std::vector<Bytes> blocks;
    for (const PortEvent& event : events_) {
        if (event.kind == PortEvent::Kind::Sent) blocks.push_back(event.bytes);
    }
    return blocks;
}

void SimPortLibrary::log(PortEvent::Kind kind, const SimPort& port, Bytes bytes) {
    events_.push_back(PortEvent{loop_.now(), kind, port.path(), port.baudRate(), std::move(bytes)});
}

}  // namespace velmor::sim
