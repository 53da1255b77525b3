/*
 * Implements the callback recorder and the process measurements that the platform tests use. Each
 * callback appends an Event stamped with the current `waiting` flag, and data callbacks also keep
 * their bytes as one chunk. The queries fold these vectors into a name sequence, a joined byte
 * stream or a timing check.
 */
#include "tests/platform/platform_test_support.hpp"

#include <sys/resource.h>

namespace velmor::platform::test {

void RecordingTarget::dataReceived(SerialPort& /*port*/, ByteView data) {
    chunks.emplace_back(data.begin(), data.end());
    events.push_back({"data", waiting});
}

void RecordingTarget::portRemoved(SerialPort& /*port*/) {
    events.push_back({"removed", waiting});
    // Dropping the test's reference inside the callback lets a weak pointer to the port expire
    // once nothing else holds it.
    held.reset();
}

void RecordingTarget::portError(SerialPort& /*port*/, const PortError& error) {
    errors.push_back(error);
    events.push_back({"error", waiting});
}

void RecordingTarget::portOpened(SerialPort& /*port*/) {
    events.push_back({"opened", waiting});
}

std::string RecordingTarget::sequence() const {
    std::string names;
    // Puts a space only between names, so no events give "".
    for (const Event& event : events) names += (names.empty() ? "" : " ") + event.what;
    return names;
}

Bytes RecordingTarget::received() const {
    Bytes all;
    for (const Bytes& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
}

bool RecordingTarget::everyQueuedCallbackRanDuringAWait() const {
    for (const Event& event : events) {
        // Errors are exempt because a send can raise one directly, outside any wait.
        if (event.what != "error" && !event.duringWait) return false;
    }
    return true;
}

std::chrono::microseconds processCpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& time) {
        return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
    };
    // User plus system time: 1 s and 250000 µs become 1250000 µs.
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    // Tests compare counts taken before and after, so any constant offset cancels out.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace velmor::platform::test
