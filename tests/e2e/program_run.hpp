// Runs a real program binary the way a caller does: copied into a folder of
// its own with its setting and images beside it, started with arguments, its
// standard output read line by line with the moment each line arrived, and
// signalled at a moment the test chooses. A run may also start short of
// memory or descriptors, on a controlling terminal, or as the first process
// of a new PID namespace. No run leaves a core file behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include "link/platform_interfaces.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::e2e {

using Clock = std::chrono::steady_clock;

// The folder a program is installed in for one test.
class Installation {
public:
    // Copies the program binary into a new temporary folder.
    explicit Installation(const std::filesystem::path& programBinary);

    const std::filesystem::path& folder() const { return folder_.path(); }
    const std::filesystem::path& program() const { return program_; }
    std::filesystem::path write(const std::string& name, ByteView bytes) const;
    std::filesystem::path write(const std::string& name, const std::string& text) const;
    // The test value of the setting, "diag-entry.conf".
    std::filesystem::path writeSetting() const;

private:
    sim::TempDir folder_;
    std::filesystem::path program_;
};

struct OutputLine {
    Clock::duration at;  // since the program started
    std::string text;    // without its line feed
};

struct ProgramResult {
    int exitStatus = -1;    // -1 when it did not exit normally
    int signal = 0;
    bool timedOut = false;
    std::string output;     // all of standard output
    std::string errors;     // all of standard error
    std::vector<OutputLine> lines;
    Clock::time_point startedAt{};  // what the durations below count from
    std::optional<Clock::duration> signalSentAt;  // since the program started
    Clock::duration elapsed{};
    double cpuSeconds = 0;   // user + system
    long peakResidentKiB = 0;

    std::vector<int> progress() const;
};

// A signal for the running program, sent once `due` says so. `due` is asked
// every few milliseconds with what the program printed so far and the time
// since it started.
struct SignalPlan {
    int signal = 0;
    std::function<bool(const ProgramResult& soFar, Clock::duration elapsed)> due;
};

// `signal` once the line `text` has been printed and `delay` has passed since.
SignalPlan signalAfterLine(int signal, std::string text, Clock::duration delay);

struct RunOptions {
    std::chrono::seconds timeout{60};
    std::optional<SignalPlan> signal;
    // Signals the program starts with ignored, as a shell starts a background
    // job with SIGINT ignored. Every other signal starts with its default
    // action and unblocked, whatever the test runner itself was given.
    std::vector<int> ignoredAtStart;
    // The program's address space, in bytes, when it must run short of memory.
    std::optional<std::size_t> addressSpaceLimit;
    // The most descriptors the program may have open at once, counting its
    // standard input, output and error.
    std::optional<rlim_t> descriptorLimit;
    // Started with descriptor 1 closed, as a careless caller may start it;
    // nothing of standard output is read then.
    bool standardOutputClosed = false;
    // Standard output on this descriptor of the test's instead of the pipe
    // the runner reads, as a caller that reads it itself starts the program;
    // nothing of standard output is read then.
    std::optional<int> standardOutput;
    // A terminal the program has for its controlling terminal, as a program
    // started from an interactive shell has: it leads a session of its own
    // and opens this terminal first. Without it, none.
    std::optional<std::filesystem::path> controllingTerminal;
    // Started as the first process of a new PID namespace, as a container's
    // entrypoint is: the kernel drops every signal it gets whose action is the
    // default, but SIGKILL and SIGSTOP from outside the namespace. See
    // pidNamespaceRefusal() for machines that allow none.
    bool firstInNewPidNamespace = false;
};

// Runs the program with these arguments (not counting its name) and waits for
// it, killing it after `timeout`.
ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::chrono::seconds timeout);
ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const RunOptions& options);

// Why this machine refuses a process a new PID namespace; none when it allows
// one.
std::optional<std::string> pidNamespaceRefusal();

// Waits for the child `pid` to end, but at most `timeout`: past it the child
// is killed and reaped. Its wait status; none when it had to be killed.
std::optional<int> waitForChild(pid_t pid, std::chrono::seconds timeout);

double seconds(Clock::duration duration);

}  // namespace velmor::e2e
