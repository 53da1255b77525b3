#include "tests/e2e/program_run.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "tests/sim/sim_rig.hpp"

namespace velmor::e2e {

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

Installation::Installation(const std::filesystem::path& programBinary)
    : program_(folder_.path() / programBinary.filename()) {
    std::filesystem::copy_file(programBinary, program_);
}

std::filesystem::path Installation::write(const std::string& name, ByteView bytes) const {
    return folder_.write(name, bytes);
}

std::filesystem::path Installation::write(const std::string& name, const std::string& text) const {
    return folder_.write(name, text);
}

std::filesystem::path Installation::writeSetting() const {
    return write("diag-entry.conf", sim::TEST_ENTRY_SEQUENCE.first + "\n" + sim::TEST_ENTRY_SEQUENCE.second + "\n");
}

std::vector<int> ProgramResult::progress() const {
    std::vector<int> values;
    for (const OutputLine& line : lines) {
        if (line.text.size() >= 4 && line.text.rfind("#P", 0) == 0 && line.text.back() == '*') {
            values.push_back(std::stoi(line.text.substr(2, line.text.size() - 3)));
        }
    }
    return values;
}

namespace {

// The process's own peak resident size. wait4's figure cannot serve: at exec the
// kernel folds the memory of the process that started it into the child's peak.
long residentHighWaterKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;  // gone, or no memory any more (a zombie)
}

void closeBoth(int pipe[2]) {
    ::close(pipe[0]);
    ::close(pipe[1]);
}

// In the child, before exec: whatever dispositions and mask the test runner was
// started with (ctest or CI may ignore SIGINT), the program starts as from an
// interactive shell, apart from the signals the test wants ignored. Only
// async-signal-safe calls: the parent may have threads.
void startSignalsAfresh(const std::vector<int>& ignoredAtStart) {
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        (void)::sigaction(signal, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
    }
    for (const int signal : ignoredAtStart) ::signal(signal, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child: a session of its own, whose controlling terminal becomes the
// first terminal it opens without O_NOCTTY. The terminal stays its controlling
// terminal once the descriptor is closed.
bool takeControllingTerminal(const char* path) {
    if (::setsid() < 0) return false;
    const int terminal = ::open(path, O_RDWR | O_CLOEXEC);
    if (terminal < 0) return false;
    ::close(terminal);
    return true;
}

bool limit(int resource, rlim_t value) {
    const rlimit both{value, value};
    return ::setrlimit(resource, &both) == 0;
}

// The program and its arguments as execv takes them, made before fork: the
// child may not allocate, since the parent has threads.
class CommandLine {
public:
    CommandLine(const std::filesystem::path& program, const std::vector<std::string>& arguments)
        : words_{program.string()} {
        words_.insert(words_.end(), arguments.begin(), arguments.end());
        for (std::string& word : words_) pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
    }
    // In the child: becomes the program, or ends with 127.
    [[noreturn]] void exec() const {
        ::execv(pointers_[0], pointers_.data());
        ::_exit(127);
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// Everything the child does between its start and exec, made ready before it
// starts: the child may not allocate, since the parent has threads, and makes
// only async-signal-safe calls. A set-up step that fails ends it with 126.
class ChildStart {
public:
    // Standard output on `output`, or closed when it is -1; standard error on
    // `errors`.
    ChildStart(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const RunOptions& options, int output, int errors)
        : command_(program, arguments),
          options_(options),
          controllingTerminal_(options.controllingTerminal.value_or(std::filesystem::path{}).string()),
          output_(output),
          errors_(errors) {}

    [[noreturn]] void becomeProgram() const {
        startSignalsAfresh(options_.ignoredAtStart);
        // Signals that dump core end some runs: no core file lands anywhere.
        if (!limit(RLIMIT_CORE, 0)) ::_exit(126);
        if (options_.addressSpaceLimit && !limit(RLIMIT_AS, *options_.addressSpaceLimit)) ::_exit(126);
        if (!controllingTerminal_.empty() && !takeControllingTerminal(controllingTerminal_.c_str())) ::_exit(126);
        // Standard input from /dev/null, leaving no other descriptor behind:
        // with standard output closed, a stray one would fill its place.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0 && null != STDIN_FILENO) {
            ::dup2(null, STDIN_FILENO);
            ::close(null);
        }
        if (output_ < 0) {
            ::close(STDOUT_FILENO);
        } else {
            ::dup2(output_, STDOUT_FILENO);
        }
        ::dup2(errors_, STDERR_FILENO);
        // Nothing of the test process stays open in the program: a descriptor
        // made without close-on-exec would count against its limit.
        (void)::close_range(STDERR_FILENO + 1, ~0U, 0);
        // Last, since the steps above open descriptors of their own.
        if (options_.descriptorLimit && !limit(RLIMIT_NOFILE, *options_.descriptorLimit)) ::_exit(126);
        command_.exec();
    }

private:
    CommandLine command_;
    const RunOptions& options_;
    std::string controllingTerminal_;  // empty: none
    int output_;
    int errors_;
};

// Like fork, but the child is the first process of a new PID namespace. The
// raw system call, since glibc's clone wants a stack and a function to run;
// without a stack of its own the child goes on on its copy of the caller's, as
// after fork. Until exec the child may only make system calls: glibc still
// takes it for the thread that started it.
pid_t forkIntoNewPidNamespace() {
    return static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

pid_t startChild(const ChildStart& start, bool firstInNewPidNamespace) {
    const pid_t child = firstInNewPidNamespace ? forkIntoNewPidNamespace() : ::fork();
    if (child < 0) {
        throw std::system_error(errno, std::system_category(),
                                firstInNewPidNamespace ? "clone into a new PID namespace" : "fork");
    }
    if (child == 0) start.becomeProgram();
    return child;
}

}  // namespace

std::optional<std::string> pidNamespaceRefusal() {
    const pid_t child = forkIntoNewPidNamespace();
    if (child < 0) return std::string(std::strerror(errno));
    if (child == 0) ::_exit(0);
    (void)waitForChild(child, std::chrono::seconds(10));
    return std::nullopt;
}

std::optional<int> waitForChild(pid_t pid, std::chrono::seconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return status;
        if (ended < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

SignalPlan signalAfterLine(int signal, std::string text, Clock::duration delay) {
    return SignalPlan{signal, [text = std::move(text), delay](const ProgramResult& soFar, Clock::duration elapsed) {
                          for (const OutputLine& line : soFar.lines) {
                              if (line.text == text) return elapsed >= line.at + delay;
                          }
                          return false;
                      }};
}

ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::chrono::seconds timeout) {
    RunOptions options;
    options.timeout = timeout;
    return runProgram(program, arguments, options);
}

ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const RunOptions& options) {
    const std::chrono::seconds timeout = options.timeout;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        closeBoth(out);
        throw std::runtime_error("pipe failed");
    }
    // Standard output elsewhere than the pipe leaves the pipe without a
    // writer: its reading end then ends at once.
    const int output = options.standardOutputClosed ? -1 : options.standardOutput.value_or(out[1]);
    const ChildStart childStart(program, arguments, options, output, err[1]);

    ProgramResult result;
    const Clock::time_point start = Clock::now();
    result.startedAt = start;
    pid_t child = -1;
    try {
        child = startChild(childStart, options.firstInNewPidNamespace);
    } catch (...) {
        closeBoth(out);
        closeBoth(err);
        throw;
    }
    ::close(out[1]);
    ::close(err[1]);

    std::string partial;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + timeout - Clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(child, SIGKILL);
            break;
        }
        // Wakes every 20 ms to sample the peak, which is lost once the process
        // has exited; its last allocation is long done by its final pause.
        if (::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 20))) < 0 && errno != EINTR) break;
        result.peakResidentKiB = std::max(result.peakResidentKiB, residentHighWaterKiB(child));
        if (options.signal && !result.signalSentAt && options.signal->due(result, Clock::now() - start)) {
            ::kill(child, options.signal->signal);
            result.signalSentAt = Clock::now() - start;
        }
        for (pollfd& fd : fds) {
            if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[4096];
            const ssize_t got = ::read(fd.fd, chunk, sizeof chunk);
            if (got <= 0) {
                ::close(fd.fd);
                fd.fd = -1;
                --open;
                continue;
            }
            const std::string text(chunk, static_cast<std::size_t>(got));
            if (fd.fd == out[0]) {
                result.output += text;
                partial += text;
                for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
                    result.lines.push_back(OutputLine{Clock::now() - start, partial.substr(0, end)});
                    partial.erase(0, end + 1);
                }
            } else {
                result.errors += text;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }

    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.elapsed = Clock::now() - start;
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return result;
}

}  // namespace velmor::e2e
