// The emulated device in real time: the device model served on a
// pseudo-terminal by a thread of its own, reachable by a host program under a
// stable path. The thread sleeps in poll (also while the host has the port
// closed or the device has vanished) and answers as soon as a request's last
// byte is read, so replies leave within a fraction of a millisecond.
//
// Everything can be inspected from other threads while it runs; configuration
// and faults can be changed before or during a run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/emulator/device_model.hpp"
#include "tests/emulator/pty_endpoint.hpp"

namespace velmor::emulator {

class EmulatedDevice {
public:
    using Clock = std::chrono::steady_clock;
    struct StampedEntry {
        Clock::time_point at;
        LogEntry entry;
    };
    // Called on the device's thread for every new log entry, after the answer
    // it provoked has been sent.
    using LogSink = std::function<void(const StampedEntry&)>;

    // Creates the terminal and the link `path` to it; the device answers once
    // started. Throws when the configuration is not valid.
    EmulatedDevice(std::filesystem::path path, DeviceConfig config);
    ~EmulatedDevice();
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    // Starts the device's thread, once; the model's time 0 is now.
    void start();
    // Stops and joins the thread; the device stays inspectable. Idempotent.
    void stop();
    void setLogSink(LogSink sink);

    // The stable path a host program is given.
    const std::filesystem::path& path() const { return path_; }
    Clock::time_point startedAt() const;
    bool present() const;
    // The line settings the host applied; none while the device has vanished.
    std::optional<termios> lineSettings() const;
    unsigned long baudRate() const;

    Mode mode() const;
    Counters counters() const;
    std::vector<StampedEntry> log() const;
    std::vector<LogEntry> requests(RequestKind kind) const;
    Bytes internalFlash(std::uint32_t address, std::uint32_t length) const;
    Bytes externalFlash(std::uint32_t address, std::uint32_t length) const;
    std::uint32_t internalChecksum(std::uint32_t address, std::uint32_t length) const;
    std::uint32_t externalChecksum(std::uint32_t address, std::uint32_t length) const;
    // Anything else about the model, read under the device's lock.
    template <class Reader>
    auto inspect(Reader&& reader) const {
        std::lock_guard lock(mutex_);
        return reader(static_cast<const DeviceModel&>(model_));
    }
    // Waits until `condition` holds for the model; false after `timeout`.
    bool waitUntil(const std::function<bool(const DeviceModel&)>& condition, std::chrono::milliseconds timeout) const;

    void configure(const std::function<void(DeviceConfig&)>& change);
    void setFaults(std::vector<FaultRule> faults);
    void addFault(FaultRule fault);

private:
    void serve();
    Micros elapsed() const;
    void readFromHost(Micros now);
    void carryOut(const std::vector<Action>& actions, Micros now);
    void runDueActions(Micros now);
    void perform(const Action& action);
    void sendToHost(ByteView bytes);
    std::optional<Micros> modelDeadline() const;
    std::optional<Micros> nextWake() const;
    void reportNewEntries();
    void wake() const;

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    DeviceModel model_;
    PtyEndpoint endpoint_;
    std::multimap<Micros, Action> pending_;
    LogSink sink_;
    std::size_t reported_ = 0;
    Clock::time_point startedAt_{};
    std::optional<Micros> lastFed_;  // the latest moment the model was given
    bool started_ = false;
    bool stopping_ = false;
    int wakeDescriptor_ = -1;
    std::thread thread_;
};

}  // namespace velmor::emulator
