#include "platform/held_lines.hpp"

#include <atomic>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>

namespace velmor::platform {
namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// An entry is in use while its descriptor is not -1; the descriptor is written
// last and cleared first, and lock-free, so that a handler running on any
// thread reads either a whole entry or none.
struct Slot {
    std::atomic<int> descriptor{-1};
    termios saved{};
    bool exclusiveSetHere = false;
};
static_assert(std::atomic<int>::is_always_lock_free);

Slot slots[HELD_LINES_MAX];

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : STOP_SIGNALS) sigaddset(&signals, signal);
    return signals;
}

void giveBack(const Slot& slot, int descriptor) {
    // Bytes still queued would leave at the restored settings, and the last
    // close at the process's end would wait for them (up to 30 s on a UART):
    // the process is ending, so they go.
    (void)::tcflush(descriptor, TCOFLUSH);
    (void)::tcsetattr(descriptor, TCSANOW, &slot.saved);
    if (slot.exclusiveSetHere) (void)::ioctl(descriptor, TIOCNXCL);
    (void)::flock(descriptor, LOCK_UN);
}

extern "C" void giveBackLinesAndEnd(int signal) {
    giveBackHeldLines();
    // The default action again, then the same signal: the process ends as it
    // would have without this handler. The signal is blocked while its handler
    // runs, so it stays pending until unblocked here.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    (void)::sigaction(signal, &byDefault, nullptr);
    (void)::raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace

StopSignalsDeferred::StopSignalsDeferred() {
    const sigset_t signals = stopSignals();
    (void)::pthread_sigmask(SIG_BLOCK, &signals, &previous_);
}

StopSignalsDeferred::~StopSignalsDeferred() {
    (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool rememberHeldLine(const HeldLine& line) {
    for (Slot& slot : slots) {
        if (slot.descriptor.load() >= 0) continue;
        slot.saved = line.saved;
        slot.exclusiveSetHere = line.exclusiveSetHere;
        slot.descriptor.store(line.descriptor);
        return true;
    }
    return false;
}

void forgetHeldLine(int descriptor) {
    if (descriptor < 0) return;
    for (Slot& slot : slots) {
        if (slot.descriptor.load() == descriptor) slot.descriptor.store(-1);
    }
}

int heldLineCount() {
    int count = 0;
    for (const Slot& slot : slots) count += slot.descriptor.load() >= 0 ? 1 : 0;
    return count;
}

void giveBackHeldLines() {
    for (const Slot& slot : slots) {
        const int descriptor = slot.descriptor.load();
        if (descriptor >= 0) giveBack(slot, descriptor);
    }
}

void giveBackLinesOnStopSignals() {
    struct sigaction handling {};
    handling.sa_handler = giveBackLinesAndEnd;
    // No second stop signal interrupts the giving back.
    handling.sa_mask = stopSignals();
    for (const int signal : STOP_SIGNALS) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        // Ignored by whoever started us (a background job's SIGINT): the
        // convention is to leave it so.
        if (current.sa_handler == SIG_IGN) continue;
        (void)::sigaction(signal, &handling, nullptr);
    }
}

}  // namespace velmor::platform
