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

// The device stops reading what the host writes, as a device whose firmware
// hung does: the host's writes fill the terminal's buffer, then block.
struct ReadingStall {
    // Reading stops once the device has answered this request, the
    // `occurrence`-th of its kind counting from 0.
    RequestKind after = RequestKind::Write;
    std::size_t occurrence = 0;
    // While stalled, the answer to that request again every this long, as if
    // each later frame had been taken; none: silence.
    std::optional<Micros> repeatAnswerEvery;
};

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

    // Creates the terminal, with `initialSettings` when given (else raw at
    // 9,600 baud), and the link `path` to it; the device answers once started.
    // Throws when the configuration is not valid.
    EmulatedDevice(std::filesystem::path path, DeviceConfig config,
                   std::optional<termios> initialSettings = std::nullopt);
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

    // The terminal's exclusive flag; none while the device has vanished.
    std::optional<bool> exclusiveFlag() const;
    // Holds the line as another program does (TIOCEXCL); false lets go.
    void holdExclusively(bool hold);
    // Holds the line as another program does by its file lock (flock
    // LOCK_EX, from this process); false lets go.
    void holdByLock(bool hold);
    // A watch on opens of the present line from now on (see OpenWatch).
    // The device's exclusiveFlag() opens it too: ask the watch before.
    OpenWatch watchOpens() const;
    // Arms a stall: once the request it names was answered, reading stops for
    // good. When it began; none before.
    void stallReading(ReadingStall stall);
    std::optional<Clock::time_point> stalledSince() const;

    void configure(const std::function<void(DeviceConfig&)>& change);
    void setFaults(std::vector<FaultRule> faults);
    void addFault(FaultRule fault);

private:
    void serve();
    Micros elapsed() const;
    void readFromHost(Micros now);
    bool stallDue() const;
    void repeatStallAnswer(Micros now);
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
    std::optional<ReadingStall> stall_;
    std::optional<Micros> stalledAt_;
    Bytes stallAnswer_;  // the answer to the request that stalled the device
    std::optional<Micros> nextRepeat_;
    bool started_ = false;
    bool stopping_ = false;
    int wakeDescriptor_ = -1;
    std::thread thread_;
};

}  // namespace velmor::emulator
