// The lines this process has taken over, kept where a signal handler can reach
// them. A program ended by SIGINT, SIGTERM or SIGHUP still gives each line back
// as it found it: its own settings, no exclusive flag of ours, no lock. The
// table is fixed in size and written only with those signals held off, so the
// handler never allocates and never sees half an entry.
#pragma once

#include <csignal>
#include <termios.h>

namespace velmor::platform {

// How many lines the process can hold at once; the programs hold one.
inline constexpr int HELD_LINES_MAX = 16;

struct HeldLine {
    int descriptor = -1;
    termios saved{};             // the line's own settings
    bool exclusiveSetHere = false;  // TIOCEXCL is ours to clear
};

// Holds SIGINT, SIGTERM and SIGHUP off the calling thread for its lifetime; one
// that comes meanwhile is taken when it ends.
class StopSignalsDeferred {
public:
    StopSignalsDeferred();
    ~StopSignalsDeferred();
    StopSignalsDeferred(const StopSignalsDeferred&) = delete;
    StopSignalsDeferred& operator=(const StopSignalsDeferred&) = delete;

private:
    sigset_t previous_{};
};

// Records a line; false when the table is full. To be called with the stop
// signals deferred, together with the change it records.
bool rememberHeldLine(const HeldLine& line);
// Drops the entry of a descriptor, if any; before the descriptor is closed,
// with the stop signals deferred.
void forgetHeldLine(int descriptor);
// The lines held now.
int heldLineCount();

// Gives every held line back at once: output discarded, own settings put back
// without waiting, our exclusive flag cleared, lock released. Only
// async-signal-safe calls.
void giveBackHeldLines();

// On SIGINT, SIGTERM and SIGHUP: the held lines are given back, then the
// process ends by that same signal, as without a handler, so a caller sees the
// usual status. A signal the process was started with ignored stays ignored.
void giveBackLinesOnStopSignals();

}  // namespace velmor::platform
