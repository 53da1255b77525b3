#include "platform/borrowed_line.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/device_paths.hpp"
#include "platform/line_output.hpp"
#include "platform/line_settings.hpp"
#include "platform/system_error.hpp"

namespace velmor::platform {

// One borrowed line as a signal handler must know it. The programs run their
// own logic on one thread, so a handler runs on that thread, between two steps
// of the code below. The fields it reads are lock-free atomics written in
// program order, the saved settings before the flag that announces them: a
// handler sees each step either done or not yet done. Where a step and its
// record cannot happen at once, a change to the line's settings or flag is
// recorded first (a handler may then undo a change not yet made, which does no
// harm), the descriptor and the lock after the step (a handler that misses
// them leaves them to the end of the process, which closes the one and so
// releases the other). Undoing a step twice does no harm either.
struct LineEntry {
    bool inUse = false;  // the main thread's own bookkeeping
    std::atomic<int> descriptor{-1};
    termios own{};
    std::atomic<bool> ownSaved{false};
    std::atomic<bool> exclusiveOurs{false};
    std::atomic<bool> lockOurs{false};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

namespace {

LineEntry entries[BORROWED_LINES_MAX];

LineEntry* claimEntry() {
    for (LineEntry& entry : entries) {
        if (entry.inUse) continue;
        entry.inUse = true;
        return &entry;
    }
    return nullptr;
}

// Only async-signal-safe calls: a signal handler runs this too.
void undoRecordedSteps(LineEntry& entry, int descriptor) {
    if (entry.ownSaved.load()) {
        // Bytes still queued would leave at the restored settings, and the
        // process's last close would wait for them: they go.
        (void)::tcflush(descriptor, TCOFLUSH);
        (void)::tcsetattr(descriptor, TCSANOW, &entry.own);
    }
    if (entry.exclusiveOurs.load()) (void)::ioctl(descriptor, TIOCNXCL);
    if (entry.lockOurs.load()) (void)::flock(descriptor, LOCK_UN);
}

// Root opens a line despite another program's TIOCEXCL, so the flag is read.
std::error_code checkNotHeldExclusively(int descriptor) {
    int exclusive = 0;
    if (::ioctl(descriptor, TIOCGEXCL, &exclusive) != 0) return lastSystemError();
    if (exclusive != 0) return std::make_error_code(std::errc::device_or_resource_busy);
    return {};
}

}  // namespace

int requestModemLines(int descriptor, unsigned long request, int lines) {
    return ::ioctl(descriptor, request, &lines);
}

BorrowedLine::BorrowedLine(asio::io_context& context) : reader_(context) {}

BorrowedLine::~BorrowedLine() {
    giveBack(Settings::Restore);
}

int BorrowedLine::descriptor() const { return entry_ ? entry_->descriptor.load() : -1; }

std::error_code BorrowedLine::take(const std::string& device, std::uint32_t rate, const ModemLineRequest& modemLines) {
    if (entry_) return std::make_error_code(std::errc::device_or_resource_busy);
    const std::error_code error = takeSteps(device, rate, modemLines);
    if (error) giveBack(Settings::Restore);
    return error;
}

std::error_code BorrowedLine::takeSteps(const std::string& device, std::uint32_t rate,
                                        const ModemLineRequest& modemLines) {
    entry_ = claimEntry();
    // A line no handler could give back is not taken.
    if (!entry_) return std::make_error_code(std::errc::too_many_files_open);
    if (isLockedByAnotherProcess(device)) return std::make_error_code(std::errc::device_or_resource_busy);
    if (std::error_code error = openOutsideStandardDescriptors(device)) return error;
    // The lock before anything else: when another updater holds the device,
    // its exclusive flag must stay as it is.
    if (std::error_code error = lock()) return error;
    if (std::error_code error = checkNotHeldExclusively(descriptor())) return error;
    if (std::error_code error = saveOwnSettings()) return error;
    if (std::error_code error = registerForReading()) return error;
    if (std::error_code error = markExclusive()) return error;
    if (std::error_code error = setRate(rate)) return error;
    return switchModemLinesOff(modemLines);
}

std::error_code BorrowedLine::openOutsideStandardDescriptors(const std::string& device) {
    // Non-blocking, so that a line waiting for carrier cannot hold the open
    // up, and so that a send can give up on a device that stopped reading.
    int descriptor = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return lastSystemError();
    // Started with a standard descriptor closed, and nothing to fill it with:
    // the line must not become standard output and receive the records.
    if (descriptor <= STDERR_FILENO) {
        const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const std::error_code error = moved < 0 ? lastSystemError() : std::error_code{};
        ::close(descriptor);
        if (error) return error;
        descriptor = moved;
    }
    entry_->descriptor.store(descriptor);
    return {};
}

// flock holds even against root, where the exclusive flag does not.
std::error_code BorrowedLine::lock() {
    if (::flock(descriptor(), LOCK_EX | LOCK_NB) != 0) return lastSystemError();
    entry_->lockOurs.store(true);
    return {};
}

std::error_code BorrowedLine::saveOwnSettings() {
    if (::tcgetattr(descriptor(), &entry_->own) != 0) return lastSystemError();
    entry_->ownSaved.store(true);
    return {};
}

std::error_code BorrowedLine::registerForReading() {
    std::error_code error;
    reader_.assign(descriptor(), error);
    if (error) return error;
    readerRegistered_ = true;
    return {};
}

std::error_code BorrowedLine::markExclusive() {
    // Recorded first, so that a handler coming right after the ioctl clears
    // it. Clearing it before it is set does no harm: the flag was clear.
    entry_->exclusiveOurs.store(true);
    if (::ioctl(descriptor(), TIOCEXCL) != 0) return lastSystemError();
    return {};
}

// Every setting at once, from the line's own: a rate change never leaves the
// line half set.
std::error_code BorrowedLine::setRate(std::uint32_t rate) {
    if (!entry_ || !entry_->ownSaved.load()) return std::make_error_code(std::errc::bad_file_descriptor);
    const std::optional<speed_t> speed = speedForRate(rate);
    if (!speed) return std::make_error_code(std::errc::invalid_argument);
    const termios settings = linkLineSettings(entry_->own, *speed);
    if (::tcsetattr(descriptor(), TCSANOW, &settings) != 0) return lastSystemError();
    lineRate_ = rate;
    return {};
}

// A terminal without modem lines (a pseudo-terminal) refuses the request with
// ENOTTY or EINVAL, which is no failure: there is nothing to switch.
std::error_code BorrowedLine::switchModemLinesOff(const ModemLineRequest& modemLines) {
    if (modemLines(descriptor(), TIOCMBIC, TIOCM_RTS | TIOCM_DTR) == 0) return {};
    if (errno == ENOTTY || errno == EINVAL) return {};
    return lastSystemError();
}

void BorrowedLine::giveBack(Settings settings) {
    if (!entry_) return;
    const int descriptor = entry_->descriptor.load();
    // Asio lets go of the descriptor without closing it; a read still
    // pending ends as cancelled.
    if (readerRegistered_) {
        (void)reader_.release();
        readerRegistered_ = false;
    }
    if (descriptor >= 0) {
        // The last bytes may leave, but only for as long as they need at the
        // line's rate plus the margin: a device that stopped reading, or flow
        // control that never lets go, must not hold the close.
        if (settings == Settings::Restore && entry_->ownSaved.load()) {
            (void)waitForOutputToLeave([descriptor] { return queuedOutput(descriptor); }, lineRate_);
        }
        // Nothing to restore on a line that is gone.
        if (settings == Settings::Abandon) entry_->ownSaved.store(false);
        undoRecordedSteps(*entry_, descriptor);
        entry_->ownSaved.store(false);
        entry_->exclusiveOurs.store(false);
        entry_->lockOurs.store(false);
        entry_->descriptor.store(-1);
        ::close(descriptor);
    }
    entry_->inUse = false;
    entry_ = nullptr;
    lineRate_ = 0;
}

int borrowedLineCount() {
    int count = 0;
    for (const LineEntry& entry : entries) count += entry.inUse ? 1 : 0;
    return count;
}

void giveBackEveryBorrowedLine() {
    for (LineEntry& entry : entries) {
        const int descriptor = entry.descriptor.load();
        if (descriptor >= 0) undoRecordedSteps(entry, descriptor);
    }
}

}  // namespace velmor::platform
