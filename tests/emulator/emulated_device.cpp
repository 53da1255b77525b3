/*
 * Runs the device model in real time on a thread of its own. serve loops with the mutex held: it
 * feeds the model bytes read from the pty master and its due deadlines, queues the actions the
 * model returns by due time, performs those that are due, and reports new log entries. It then
 * drops the lock and sleeps in ppoll on the master and an eventfd until the earliest model
 * deadline, queued action or stall repeat. Other threads read and change state under the same
 * mutex and cut the sleep short through the eventfd. changed_ is notified after each pass so that
 * waitUntil checks its condition again.
 */
#include "tests/emulator/emulated_device.hpp"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace velmor::emulator {
namespace {

// After a hang-up the master is left out of the poll for this long, so that a
// line that keeps reporting it cannot make the thread spin.
constexpr Micros HANGUP_PAUSE{10'000};

// Negative times clamp to 0, so ppoll returns at once; 1,500,000 µs becomes 1 s and 500,000,000
// ns.
timespec toTimespec(Micros time) {
    const long long micros = std::max<long long>(time.count(), 0);
    return timespec{static_cast<time_t>(micros / 1'000'000), static_cast<long>(micros % 1'000'000) * 1000};
}

}  // namespace

EmulatedDevice::EmulatedDevice(std::filesystem::path path, DeviceConfig config, std::optional<termios> initialSettings)
    : path_(std::move(path)), model_(std::move(config)), endpoint_(path_, initialSettings) {
    // The eventfd is a counter that wake() bumps; a nonzero counter makes it readable and ends the
    // thread's ppoll.
    wakeDescriptor_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeDescriptor_ < 0) throw std::runtime_error("eventfd failed");
}

EmulatedDevice::~EmulatedDevice() {
    // Stop comes first because the thread may still be polling the wake descriptor; without a
    // started thread, stop only sets the flag.
    stop();
    ::close(wakeDescriptor_);
}

void EmulatedDevice::start() {
    std::lock_guard lock(mutex_);
    // Once only: the model's time starts at the first start and never goes back.
    if (started_) throw std::logic_error("an emulated device starts once");
    started_ = true;
    // Set before the thread exists, so every elapsed() the thread computes counts from this
    // moment.
    startedAt_ = Clock::now();
    thread_ = std::thread([this] { serve(); });
}

void EmulatedDevice::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so serve sees it at its next check; wake() then ends a ppoll that may
        // have no timeout.
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

void EmulatedDevice::setLogSink(LogSink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void EmulatedDevice::wake() const {
    const std::uint64_t one = 1;
    // The result is ignored; even if the write fails, a counter that is already nonzero keeps the
    // descriptor readable.
    [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor_, &one, sizeof one);
}

Micros EmulatedDevice::elapsed() const {
    return std::chrono::duration_cast<Micros>(Clock::now() - startedAt_);
}

// --- the device's thread -----------------------------------------------------------

void EmulatedDevice::serve() {
    // The lock is held for the whole pass and released only around ppoll.
    std::unique_lock lock(mutex_);
    std::optional<Micros> masterPausedUntil;
    while (!stopping_) {
        const Micros now = elapsed();
        runDueActions(now);
        // modelDeadline hides a deadline the model was already fed, so the model is only advanced
        // past a new one.
        if (const auto deadline = modelDeadline(); deadline && *deadline <= now) {
            lastFed_ = now;
            carryOut(model_.advanceTo(now), now);
        }
        // Entries are reported after carryOut, so a sink sees each entry after the answer it
        // provoked has left.
        reportNewEntries();
        changed_.notify_all();

        repeatStallAnswer(now);

        // An expired hang-up pause is cleared; an active one bounds the sleep so the master
        // returns to the poll when it ends.
        if (masterPausedUntil && now >= *masterPausedUntil) masterPausedUntil.reset();
        std::optional<Micros> wakeAt = nextWake();
        if (masterPausedUntil && (!wakeAt || *masterPausedUntil < *wakeAt)) wakeAt = masterPausedUntil;
        // A stalled device leaves the master alone: what the host writes stays
        // in the terminal's buffer.
        const int master = masterPausedUntil || stalledAt_ ? -1 : endpoint_.masterDescriptor();
        // Released so that inspectors, configure and stop can run while the thread sleeps.
        lock.unlock();

        pollfd pollers[2] = {{wakeDescriptor_, POLLIN, 0}, {master, POLLIN, 0}};
        const nfds_t count = master >= 0 ? 2 : 1;
        timespec timeout{};
        // The remaining time is measured again after the lock work; a moment already past clamps
        // to 0.
        if (wakeAt) timeout = toTimespec(*wakeAt - elapsed());
        const int ready = ::ppoll(pollers, count, wakeAt ? &timeout : nullptr, nullptr);

        lock.lock();
        // A timeout (0) or an error such as EINTR (-1) only starts a new pass, which recomputes
        // everything.
        if (ready <= 0) continue;
        if (pollers[0].revents & POLLIN) {
            std::uint64_t drained = 0;
            // Reading empties the eventfd counter, so the next ppoll blocks again.
            [[maybe_unused]] const ssize_t got = ::read(wakeDescriptor_, &drained, sizeof drained);
        }
        // revents apply only if the endpoint still has the descriptor that was polled.
        if (count == 2 && endpoint_.masterDescriptor() == master) {
            if (pollers[1].revents & POLLIN) {
                readFromHost(elapsed());
            } else if (pollers[1].revents & (POLLHUP | POLLERR)) {
                // A hang-up without data leaves the master out of the poll for HANGUP_PAUSE
                // instead of looping on it.
                masterPausedUntil = elapsed() + HANGUP_PAUSE;
            }
        }
    }
    reportNewEntries();
    changed_.notify_all();
}

void EmulatedDevice::readFromHost(Micros now) {
    Byte chunk[8192];
    // Reads chunk after chunk until read yields nothing or fails, passing each chunk to the model
    // with the same time.
    for (;;) {
        const ssize_t got = ::read(endpoint_.masterDescriptor(), chunk, sizeof chunk);
        if (got <= 0) return;
        lastFed_ = now;
        const std::vector<Action> actions = model_.receive(ByteView(chunk, static_cast<std::size_t>(got)), now);
        carryOut(actions, now);
        // The stall is checked after every chunk, so bytes after the stalling request stay unread;
        // only this chunk's Send bytes become the repeated answer.
        if (stallDue()) {
            stalledAt_ = now;
            for (const Action& action : actions) {
                if (action.kind != Action::Kind::Send) continue;
                stallAnswer_.insert(stallAnswer_.end(), action.bytes.begin(), action.bytes.end());
            }
            if (stall_->repeatAnswerEvery) nextRepeat_ = now + *stall_->repeatAnswerEvery;
            return;
        }
    }
}

bool EmulatedDevice::stallDue() const {
    // With after=WriteStart and occurrence 0, the first WriteStart makes the list size 1 > 0 and
    // the stall begins; stalledAt_ keeps it from starting twice.
    return stall_ && !stalledAt_ && model_.requests(stall_->after).size() > stall_->occurrence;
}

void EmulatedDevice::repeatStallAnswer(Micros now) {
    // nextRepeat_ is set only when the stall asked for repeats, so stall_ is present here.
    if (!nextRepeat_ || now < *nextRepeat_) return;
    sendToHost(stallAnswer_);
    nextRepeat_ = now + *stall_->repeatAnswerEvery;
}

// Actions due at once are performed straight away, so a reply leaves as soon
// as its request is read; later ones wait in the queue, in order.
void EmulatedDevice::carryOut(const std::vector<Action>& actions, Micros now) {
    // The multimap orders by due time and keeps equal times in insertion order; a delay of 0 is
    // due at once.
    for (const Action& action : actions) pending_.emplace(now + action.delay, action);
    runDueActions(now);
}

void EmulatedDevice::runDueActions(Micros now) {
    while (!pending_.empty() && pending_.begin()->first <= now) {
        // Copied and erased before perform, so the map no longer holds the action when it runs.
        const Action action = pending_.begin()->second;
        pending_.erase(pending_.begin());
        perform(action);
    }
}

void EmulatedDevice::perform(const Action& action) {
    switch (action.kind) {
        case Action::Kind::Send: sendToHost(action.bytes); break;
        case Action::Kind::Disappear: endpoint_.disappear(); break;
        case Action::Kind::Reappear:
            try {
                endpoint_.reappear();
            } catch (const std::exception&) {
                // No new terminal or link could be made: the device stays away,
                // which present() shows, rather than ending the program.
                endpoint_.disappear();
            }
            break;
    }
}

// Bytes for a vanished device, or more than a host that is not reading has
// room for, are lost, as on a UART nobody listens to; the device never waits
// for the host.
void EmulatedDevice::sendToHost(ByteView bytes) {
    std::size_t written = 0;
    // Short writes continue from where they stopped; EINTR retries; any other failure, such as a
    // full buffer, drops the rest.
    while (written < bytes.size() && endpoint_.present()) {
        const ssize_t put = ::write(endpoint_.masterDescriptor(), bytes.data() + written, bytes.size() - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
        } else if (!(put < 0 && errno == EINTR)) {
            return;
        }
    }
}

// A deadline the model was already brought to is none: a model that failed to
// move it must not make the thread spin.
std::optional<Micros> EmulatedDevice::modelDeadline() const {
    const std::optional<Micros> deadline = model_.nextDeadline();
    // A model that reports 500 µs again after being fed at 500 µs gets no deadline, instead of one
    // that is always due.
    if (deadline && lastFed_ && *deadline <= *lastFed_) return std::nullopt;
    return deadline;
}

std::optional<Micros> EmulatedDevice::nextWake() const {
    std::optional<Micros> next = modelDeadline();
    // The earliest of the model deadline, the first queued action and the next stall repeat; none
    // means sleep until woken.
    if (!pending_.empty() && (!next || pending_.begin()->first < *next)) next = pending_.begin()->first;
    if (nextRepeat_ && (!next || *nextRepeat_ < *next)) next = nextRepeat_;
    return next;
}

void EmulatedDevice::reportNewEntries() {
    const std::vector<LogEntry>& entries = model_.log();
    // A merged drop entry may have grown; it was reported when it first appeared.
    if (!sink_) {
        reported_ = entries.size();
        return;
    }
    // reported_ indexes the first unreported entry, so each new entry reaches the sink once.
    for (; reported_ < entries.size(); ++reported_) {
        sink_(StampedEntry{startedAt_ + entries[reported_].at, entries[reported_]});
    }
}

// --- inspection and configuration ------------------------------------------------------

EmulatedDevice::Clock::time_point EmulatedDevice::startedAt() const {
    std::lock_guard lock(mutex_);
    return startedAt_;
}

bool EmulatedDevice::present() const {
    std::lock_guard lock(mutex_);
    return endpoint_.present();
}

std::optional<termios> EmulatedDevice::lineSettings() const {
    std::lock_guard lock(mutex_);
    if (!endpoint_.present()) return std::nullopt;
    return endpoint_.lineSettings();
}

unsigned long EmulatedDevice::baudRate() const {
    const std::optional<termios> settings = lineSettings();
    // 0 while the device has vanished, because lineSettings then has none.
    return settings ? termiosSpeed(*settings) : 0;
}

Mode EmulatedDevice::mode() const {
    std::lock_guard lock(mutex_);
    return model_.mode();
}

Counters EmulatedDevice::counters() const {
    std::lock_guard lock(mutex_);
    return model_.counters();
}

std::vector<EmulatedDevice::StampedEntry> EmulatedDevice::log() const {
    std::lock_guard lock(mutex_);
    std::vector<StampedEntry> entries;
    // Log times count from the model's start, so adding startedAt_ gives steady_clock times.
    for (const LogEntry& entry : model_.log()) entries.push_back(StampedEntry{startedAt_ + entry.at, entry});
    return entries;
}

std::vector<LogEntry> EmulatedDevice::requests(RequestKind kind) const {
    std::lock_guard lock(mutex_);
    return model_.requests(kind);
}

Bytes EmulatedDevice::internalFlash(std::uint32_t address, std::uint32_t length) const {
    std::lock_guard lock(mutex_);
    return model_.internalFlash().read(address, length);
}

Bytes EmulatedDevice::externalFlash(std::uint32_t address, std::uint32_t length) const {
    std::lock_guard lock(mutex_);
    return model_.externalFlash().read(address, length);
}

std::uint32_t EmulatedDevice::internalChecksum(std::uint32_t address, std::uint32_t length) const {
    std::lock_guard lock(mutex_);
    return model_.internalFlash().checksum(address, length);
}

std::uint32_t EmulatedDevice::externalChecksum(std::uint32_t address, std::uint32_t length) const {
    std::lock_guard lock(mutex_);
    return model_.externalFlash().checksum(address, length);
}

bool EmulatedDevice::waitUntil(const std::function<bool(const DeviceModel&)>& condition,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is checked on entry and after each notify; serve notifies every pass, so
    // changes are seen without polling.
    return changed_.wait_for(lock, timeout, [&] { return condition(model_); });
}

std::optional<bool> EmulatedDevice::exclusiveFlag() const {
    std::lock_guard lock(mutex_);
    return endpoint_.exclusiveFlag();
}

void EmulatedDevice::holdExclusively(bool hold) {
    std::lock_guard lock(mutex_);
    endpoint_.holdExclusively(hold);
}

void EmulatedDevice::holdByLock(bool hold) {
    std::lock_guard lock(mutex_);
    endpoint_.holdByLock(hold);
}

OpenWatch EmulatedDevice::watchOpens() const {
    std::lock_guard lock(mutex_);
    return endpoint_.watchOpens();
}

void EmulatedDevice::stallReading(ReadingStall stall) {
    std::lock_guard lock(mutex_);
    stall_ = stall;
}

std::optional<EmulatedDevice::Clock::time_point> EmulatedDevice::stalledSince() const {
    std::lock_guard lock(mutex_);
    if (!stalledAt_) return std::nullopt;
    return startedAt_ + *stalledAt_;
}

void EmulatedDevice::configure(const std::function<void(DeviceConfig&)>& change) {
    {
        std::lock_guard lock(mutex_);
        // The change runs under the lock, so the thread never sees a half-changed configuration.
        change(model_.config());
    }
    // Faults at a moment may have moved the next deadline.
    wake();
}

void EmulatedDevice::setFaults(std::vector<FaultRule> faults) {
    configure([&](DeviceConfig& config) { config.faults = std::move(faults); });
}

void EmulatedDevice::addFault(FaultRule fault) {
    configure([&](DeviceConfig& config) { config.faults.push_back(std::move(fault)); });
}

}  // namespace velmor::emulator
