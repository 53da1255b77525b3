#include "platform/ending_signals.hpp"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include "platform/borrowed_line.hpp"

namespace velmor::platform {
namespace {

// SIGPIPE ends a process by default too, but a caller that goes away must not
// stop a procedure half-way: it is ignored instead.
constexpr int FIXED_ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,    SIGTRAP, SIGABRT, SIGBUS,
                                        SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2,   SIGALRM, SIGTERM, SIGSTKFLT,
                                        SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,   SIGIO,   SIGPWR,  SIGSYS};

// A fault that overflows the stack leaves none for the handler: it runs on a
// stack of its own.
alignas(16) char handlerStack[64 * 1024];

sigset_t allEndingSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : processEndingSignals()) sigaddset(&signals, signal);
    return signals;
}

// Only async-signal-safe calls.
extern "C" void giveBackLinesAndEnd(int signal) {
    giveBackEveryBorrowedLine();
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
    // Still here: the kernel dropped the signal because its action is the
    // default and this process is the first of a PID namespace (a
    // container's entrypoint). The procedure must not go on: end as a shell
    // reports an end by that signal.
    ::_exit(128 + signal);
}

}  // namespace

std::vector<int> processEndingSignals() {
    std::vector<int> signals(std::begin(FIXED_ENDING_SIGNALS), std::end(FIXED_ENDING_SIGNALS));
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
    return signals;
}

void giveBackLinesOnEndingSignals() {
    stack_t stack{};
    stack.ss_sp = handlerStack;
    stack.ss_size = sizeof handlerStack;
    const bool ownStack = ::sigaltstack(&stack, nullptr) == 0;

    struct sigaction handling {};
    handling.sa_handler = giveBackLinesAndEnd;
    // No second signal interrupts the giving back.
    handling.sa_mask = allEndingSignals();
    handling.sa_flags = ownStack ? SA_ONSTACK : 0;
    for (const int signal : processEndingSignals()) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        // Ignored by whoever started us (a background job's SIGINT): the
        // convention is to leave it so.
        if (current.sa_handler == SIG_IGN) continue;
        (void)::sigaction(signal, &handling, nullptr);
    }
}

}  // namespace velmor::platform
