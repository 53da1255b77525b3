// What the real-time platform tests share: a callback target that records what
// it is told and when, and the process's own counts of descriptors and CPU
// time.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "link/platform_interfaces.hpp"

namespace velmor::platform::test {

using Clock = std::chrono::steady_clock;

// Records each callback in order, with whether it ran inside a timed wait
// (the test sets `waiting` around each wait).
class RecordingTarget final : public PortCallbacks {
public:
    struct Event {
        std::string what;
        bool duringWait;
    };

    void dataReceived(SerialPort& port, ByteView data) override;
    void portRemoved(SerialPort& port) override;
    void portError(SerialPort& port, const PortError& error) override;
    void portOpened(SerialPort& port) override;

    // The names of the callbacks so far, e.g. "opened data data".
    std::string sequence() const;
    // Every received byte, in order.
    Bytes received() const;
    bool everyQueuedCallbackRanDuringAWait() const;

    bool waiting = false;
    std::vector<Event> events;
    std::vector<Bytes> chunks;
    std::vector<PortError> errors;
    // Let go of in the port-removed callback, as the link object does.
    std::shared_ptr<SerialPort> held;
};

// The bytes of a text, as a device sends or receives them.
inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// How long `wait` took.
template <typename Wait>
Clock::duration timed(Wait&& wait) {
    const auto start = Clock::now();
    wait();
    return Clock::now() - start;
}

std::chrono::microseconds processCpuTime();
std::size_t openDescriptorCount();

}  // namespace velmor::platform::test
