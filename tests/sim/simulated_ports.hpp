// A serial-port library on virtual time. Devices plug into paths; a port object
// for a path talks to the device plugged in there. Everything the host side
// does (open, baud rate, every block sent, close, removal) is logged with its
// virtual time, so tests can assert exact frames and moments.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/platform_interfaces.hpp"
#include "tests/sim/virtual_event_loop.hpp"

namespace velmor::sim {

// The device end of a simulated line.
class SimDevice {
public:
    virtual ~SimDevice() = default;
    // A block the host wrote to an open port.
    virtual void received(ByteView block) = 0;
};

struct PortEvent {
    enum class Kind { Opened, OpenFailed, BaudSet, Sent, SendRefused, Closed, Removed };
    Micros at;
    Kind kind;
    std::string path;
    std::uint32_t baudRate = 0;
    Bytes bytes;  // for Sent and SendRefused
};

// The event in words, e.g. "Closed 5000 ms 921600 Bd": its kind, its moment
// and the port's rate then.
std::string describe(const PortEvent& event);

class SimPortLibrary;

class SimPort final : public SerialPort, public std::enable_shared_from_this<SimPort> {
public:
    SimPort(SimPortLibrary& library, std::string path) : library_(library), path_(std::move(path)) {}

    void setCallbackTarget(PortCallbacks* target) override { target_ = target; }
    void open() override;
    bool close() override;
    bool isOpen() const override { return open_; }
    void setBaudRate(std::uint32_t rate) override;
    std::uint32_t baudRate() const override { return baudRate_; }
    bool send(ByteView block) override;

    const std::string& path() const { return path_; }
    PortCallbacks* callbackTarget() const { return target_; }

private:
    friend class SimPortLibrary;
    void raiseError(int number);

    SimPortLibrary& library_;
    std::string path_;
    PortCallbacks* target_ = nullptr;
    bool open_ = false;
    std::uint32_t baudRate_ = 19200;
};

class SimPortLibrary final : public PortLibrary {
public:
    explicit SimPortLibrary(VirtualEventLoop& loop) : loop_(loop) {}

    std::shared_ptr<SerialPort> portForPath(const std::string& path) override;

    // --- the device side -------------------------------------------------------
    void plug(const std::string& path, SimDevice& device);
    // The device disappears now: an open port raises the error callback, then
    // the port-removed callback, then closes; the path names nothing until the
    // device is plugged in again.
    void unplug(const std::string& path);
    // Opening the path fails with this error number while set.
    void refuseOpen(const std::string& path, std::optional<int> errorNumber);
    // The device sends bytes now: they are queued for the host as one
    // data-received callback, delivered when a wait runs, if the port is open.
    void deliver(const std::string& path, Bytes bytes);

    VirtualEventLoop& loop() { return loop_; }
    const std::vector<PortEvent>& events() const { return events_; }
    // Every block written to any port, in order.
    std::vector<Bytes> sentBlocks() const;
    std::size_t portObjectsMade() const { return portObjectsMade_; }

private:
    friend class SimPort;
    struct Slot {
        SimDevice* device = nullptr;  // none while unplugged
        std::optional<int> refusal;
        std::shared_ptr<SimPort> port;  // the live port object of the device
    };
    void log(PortEvent::Kind kind, const SimPort& port, Bytes bytes = {});

    VirtualEventLoop& loop_;
    std::map<std::string, Slot> slots_;
    std::vector<PortEvent> events_;
    std::size_t portObjectsMade_ = 0;
};

}  // namespace velmor::sim
