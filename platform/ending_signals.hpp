// Every signal whose default action ends the process gives the borrowed lines
// back first, then ends the process by that same signal, so a caller sees the
// usual status (130 in a shell for Ctrl-C; a core dump where the signal's
// default makes one). A signal the process was started with ignored stays
// ignored. SIGKILL and SIGSTOP cannot be caught; SIGPIPE is left to the
// caller of this (the programs ignore it).
#pragma once

#include <vector>

namespace velmor::platform {

// The signals handled: SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT,
// SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
// SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS and the
// real-time signals the C library leaves to programs.
std::vector<int> processEndingSignals();

// Installs the handler on every one of them not ignored now.
void giveBackLinesOnEndingSignals();

}  // namespace velmor::platform
