// The two small interfaces through which the link object reaches the outside
// world: a serial-port library (port objects by path) and an event loop whose
// run-until-a-deadline is the only way the programs wait.
//
// The real implementations live in platform/ (termios and Asio); the tests hand
// the link object a simulated device on virtual time through the same
// interfaces, so protocol code never reads a clock or sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmor {

using Byte = std::uint8_t;
using Bytes = std::vector<Byte>;
using ByteView = std::span<const Byte>;

// Time as the procedures count it: whole milliseconds.
using Duration = std::chrono::milliseconds;

// What the serial-port library reports through the error callback.
struct PortError {
    int number = 0;     // the system error number
    std::string text;   // its text
    std::string path;   // the device path of the port that raised it
};

class SerialPort;

// The callback target of a port object. Every callback runs on the main thread,
// from the event loop (so only inside a timed wait), except an error raised by a
// call the main thread makes itself, which runs at once inside that call.
class PortCallbacks {
public:
    virtual void dataReceived(SerialPort& port, ByteView data) = 0;
    virtual void portRemoved(SerialPort& port) = 0;
    virtual void portError(SerialPort& port, const PortError& error) = 0;
    virtual void portOpened(SerialPort& port) = 0;

protected:
    PortCallbacks() = default;
    PortCallbacks(const PortCallbacks&) = default;
    PortCallbacks& operator=(const PortCallbacks&) = default;
    ~PortCallbacks() = default;
};

// One serial device. The library makes one port object per device and hands
// the same object back for a path whose device already has one.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    // The object whose callbacks this port calls; it must outlive the port's use.
    virtual void setCallbackTarget(PortCallbacks* target) = 0;
    // Opens the device (nothing when already open); a failure raises the error
    // callback at once and leaves the port closed.
    virtual void open() = 0;
    // Stops reading, restores the device's own settings and releases it.
    // Returns whether the port was open.
    virtual bool close() = 0;
    virtual bool isOpen() const = 0;
    // Stores the rate and, when open, applies every line setting again with it.
    virtual void setBaudRate(std::uint32_t rate) = 0;
    virtual std::uint32_t baudRate() const = 0;
    // Writes the whole block. False when the port is closed (nothing written),
    // or, after the error callback, when a write fails.
    virtual bool send(ByteView block) = 0;
};

class PortLibrary {
public:
    virtual ~PortLibrary() = default;
    // None for a path that names no serial device; the live port object of the
    // device when it has one; else a new, closed port object at 19,200 baud.
    virtual std::shared_ptr<SerialPort> portForPath(const std::string& path) = 0;
};

class EventLoop {
public:
    virtual ~EventLoop() = default;
    // The timed wait: runs queued callbacks, in order, until `time` has passed
    // since the call, and returns at that deadline, never before it.
    virtual void runFor(Duration time) = 0;
};

}  // namespace velmor
