// The device line as the programs borrow it, against pseudo-terminals: what is
// decided before a path is opened, and how the line comes back as it was found
// when taking it fails half-way or a signal ends the process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/asio_event_loop.hpp"
#include "platform/borrowed_line.hpp"
#include "platform/device_paths.hpp"
#include "platform/ending_signals.hpp"
#include "platform/posix_port_library.hpp"
#include "tests/emulator/pty_endpoint.hpp"
#include "tests/platform/platform_test_support.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;
using emulator::cookedSettings;
using emulator::PtyEndpoint;
using emulator::sameSettings;
using test::bytesOf;

// A device whose terminal starts as a shell leaves it, so that a line left in
// the link's settings shows.
struct CookedDevice {
    sim::TempDir folder;
    PtyEndpoint device{folder.path() / "device", cookedSettings()};
    termios own = device.lineSettings();

    void expectAsFound() const {
        EXPECT_TRUE(sameSettings(device.lineSettings(), own)) << "the device's own settings are back";
        EXPECT_EQ(device.exclusiveFlag(), false) << "no exclusive flag is left behind";
    }
};

// Whether a program other than this process can take the line now: nothing
// of ours (lock, flag) is left on it.
bool anotherUpdaterCanTake(const std::filesystem::path& device) {
    AsioEventLoop loop;
    PosixPortLibrary library(loop);
    test::RecordingTarget target;
    const std::shared_ptr<SerialPort> port = library.portForPath(device);
    if (!port) return false;
    port->setCallbackTarget(&target);
    port->open();
    return port->isOpen();
}

// --- decisions made before a path is opened --------------------------------------

TEST(DevicePathDecision, ReadsTheControllingTerminalFromTheProcessStatus) {
    const struct {
        const char* name;
        std::string status;
        std::optional<dev_t> terminal;
    } cases[] = {
        {"/dev/pts/1", "4242 (velmor_update) S 1 4242 4242 34817 4242 4194560", ::makedev(136, 1)},
        // Minor numbers past 255 carry their high bits above the major.
        {"/dev/pts/300", "4242 (velmor_update) S 1 4242 4242 1083436 4242 4194560", ::makedev(136, 300)},
        {"/dev/ttyS0", "4242 (velmor_update) S 1 4242 4242 1088 4242 4194560", ::makedev(4, 64)},
        {"a name with spaces and parentheses", "4242 (a (b) c) S 1 4242 4242 34817 4242", ::makedev(136, 1)},
        {"no controlling terminal", "4242 (velmor_update) S 1 4242 4242 0 -1 4194560", std::nullopt},
        {"not a status text", "", std::nullopt},
        {"a status cut short", "4242 (velmor_update) S 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(controllingTerminalIn(c.status), c.terminal);
    }
}

TEST(DevicePathDecision, FindsTheHoldersOfAFileLockOnANode) {
    // The file system 00:1b (hex), node 17 (decimal).
    const dev_t fileSystem = ::makedev(0x00, 0x1b);
    const std::string locks =
        "1: FLOCK  ADVISORY  WRITE 3328 00:1b:17 0 EOF\n"
        "1: -> FLOCK  ADVISORY  WRITE 3400 00:1b:17 0 EOF\n"
        "2: POSIX  ADVISORY  WRITE 3335 00:1b:170 0 EOF\n"
        "3: OFDLCK ADVISORY  READ  -1 00:1b:17 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 3500 00:1c:17 0 EOF\n"
        "5: POSIX  ADVISORY  WRITE 3600 fd:01:17 0 EOF\n";
    const struct {
        const char* name;
        dev_t fileSystem;
        ino_t inode;
        std::vector<pid_t> holders;
    } cases[] = {
        // The waiter (3400) holds nothing; the open-file lock shows no process.
        {"node 17", fileSystem, 17, {3328, -1}},
        {"an inode that only starts alike", fileSystem, 170, {3335}},
        {"a file system in hex", ::makedev(0xfd, 0x01), 17, {3600}},
        {"a node nobody locked", fileSystem, 18, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileLockHolders(locks, c.fileSystem, c.inode), c.holders);
    }
}

TEST(DevicePathDecision, TheCallersOwnTerminalIsNoDeviceWhateverItsName) {
    // Standard error is where the test runner's output goes: the terminal is
    // put on standard input instead, which counts the same.
    sim::TempDir folder;
    PtyEndpoint screen(folder.path() / "screen");
    AsioEventLoop loop;
    PosixPortLibrary library(loop);
    ASSERT_NE(library.portForPath(screen.slavePath()), nullptr);

    const int savedInput = ::dup(STDIN_FILENO);
    const int terminal = ::open(screen.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ::dup2(terminal, STDIN_FILENO);
    ::close(terminal);
    struct stat status {};
    ASSERT_EQ(::stat(screen.slavePath().c_str(), &status), 0);
    const bool own = isOwnTerminal(status.st_rdev);
    const std::shared_ptr<SerialPort> byPtsPath = library.portForPath(screen.slavePath());
    const std::shared_ptr<SerialPort> byLink = library.portForPath(screen.path());
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);

    EXPECT_TRUE(own);
    EXPECT_EQ(byPtsPath, nullptr);
    EXPECT_EQ(byLink, nullptr);
    EXPECT_TRUE(screen.read(100ms).empty()) << "nothing reached the screen";
    EXPECT_NE(library.portForPath(screen.slavePath()), nullptr) << "a terminal of nobody's is a device again";
}

// Runs `body` in a child process, which ends with its status; the status.
template <typename Body>
int inChildProcess(Body&& body) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) ::_exit(body());
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(DevicePathDecision, ALineAnotherProcessHasLockedIsNotOpened) {
    CookedDevice bench;
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // Another process holds the line by its file lock, as another updater
    // (or a terminal program) does, without an exclusive flag.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int line = ::open(bench.device.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const char locked = line >= 0 && ::flock(line, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)::write(ready[1], &locked, 1);
        char any = 0;
        (void)::read(release[0], &any, 1);
        ::_exit(0);
    }
    char locked = 0;
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    ASSERT_EQ(locked, 'y');

    AsioEventLoop loop;
    PosixPortLibrary library(loop);
    test::RecordingTarget target;
    const std::shared_ptr<SerialPort> port = library.portForPath(bench.device.path());
    ASSERT_NE(port, nullptr);
    port->setCallbackTarget(&target);
    const std::size_t descriptorsBefore = test::openDescriptorCount();
    port->open();

    EXPECT_FALSE(port->isOpen());
    ASSERT_EQ(target.sequence(), "error");
    // Refused before opening: an open followed by our own lock would fail
    // with EWOULDBLOCK instead, after raising the modem lines.
    EXPECT_EQ(target.errors[0].number, EBUSY);
    EXPECT_EQ(test::openDescriptorCount(), descriptorsBefore);
    EXPECT_EQ(borrowedLineCount(), 0);
    bench.expectAsFound();

    (void)::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    for (const int descriptor : {ready[0], ready[1], release[0], release[1]}) ::close(descriptor);
    port->open();
    EXPECT_TRUE(port->isOpen()) << "free once the other process let go";
}

// --- taking the line ---------------------------------------------------------------

TEST(TakingTheLine, AnExceptionHalfWayGivesTheLineBackAsFound) {
    // The last step throws, as an allocation that fails would: lock, flag and
    // settings are on the line by then.
    CookedDevice bench;
    bool requested = false;
    AsioEventLoop loop;
    PosixPortLibrary library(loop, [&](int, unsigned long, int) -> int {
        requested = true;
        throw std::bad_alloc();
    });
    const std::shared_ptr<SerialPort> port = library.portForPath(bench.device.path());
    ASSERT_NE(port, nullptr);
    const std::size_t descriptorsBefore = test::openDescriptorCount();

    EXPECT_THROW(port->open(), std::bad_alloc);

    EXPECT_TRUE(requested);
    EXPECT_FALSE(port->isOpen());
    bench.expectAsFound();
    EXPECT_EQ(borrowedLineCount(), 0) << "no entry is left for a signal handler";
    EXPECT_EQ(test::openDescriptorCount(), descriptorsBefore) << "the descriptor is closed";
    EXPECT_TRUE(anotherUpdaterCanTake(bench.device.path())) << "the lock is released";
}

TEST(TakingTheLine, TheLineNeverTakesAStandardDescriptor) {
    // Started with standard input closed and nothing to fill it with: the
    // line would be given the lowest free number.
    sim::TempDir folder;
    PtyEndpoint device(folder.path() / "device");
    AsioEventLoop loop;
    PosixPortLibrary library(loop);
    test::RecordingTarget target;
    const std::shared_ptr<SerialPort> port = library.portForPath(device.path());
    ASSERT_NE(port, nullptr);
    port->setCallbackTarget(&target);

    const int savedInput = ::dup(STDIN_FILENO);
    ::close(STDIN_FILENO);
    port->open();
    const bool standardInputFree = ::fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF;
    const bool sent = port->send(bytesOf("ping"));
    const Bytes arrived = device.readExactly(4, 2s);
    port->close();
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);

    EXPECT_TRUE(standardInputFree);
    EXPECT_TRUE(sent);
    EXPECT_EQ(arrived, bytesOf("ping"));
    EXPECT_TRUE(target.errors.empty());
}

// --- signals that end the process ----------------------------------------------------

// In a child process: the handlers installed as a program installs them, the
// line taken at the link's rate, then `end` ends the process. Its status.
template <typename End>
int takeTheLineThenEnd(const std::filesystem::path& device, End&& end) {
    return inChildProcess([&] {
        // No core file from a signal whose default dumps one.
        const rlimit noCore{0, 0};
        (void)::setrlimit(RLIMIT_CORE, &noCore);
        for (const int signal : processEndingSignals()) ::signal(signal, SIG_DFL);
        giveBackLinesOnEndingSignals();
        AsioEventLoop loop;
        PosixPortLibrary library(loop);
        const std::shared_ptr<SerialPort> port = library.portForPath(device);
        if (!port) return 2;
        port->open();
        port->setBaudRate(921600);
        if (!port->isOpen()) return 3;
        end();
        return 4;
    });
}

std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) return std::string("ended by ") + strsignal(WTERMSIG(status));
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

TEST(EndingSignals, GiveTheLineBackThenEndTheProcessByThatSignal) {
    const struct {
        const char* name;
        int signal;
        std::function<void()> end;
    } cases[] = {
        {"Ctrl-\\", SIGQUIT, [] { ::kill(::getpid(), SIGQUIT); }},
        {"a user signal", SIGUSR1, [] { ::kill(::getpid(), SIGUSR1); }},
        {"a timer", SIGALRM, [] { ::alarm(1); ::pause(); }},
        {"a real-time signal", SIGRTMIN + 3, [] { ::kill(::getpid(), SIGRTMIN + 3); }},
        {"a resource limit", SIGXCPU, [] { ::kill(::getpid(), SIGXCPU); }},
        {"abort()", SIGABRT, [] { std::abort(); }},
        {"a fault in the program", SIGSEGV,
         [] {
             // A page nobody may touch: a real fault, which neither the
             // compiler nor a sanitizer turns into something else.
             void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile int*>(page) = 1;
         }},
        {"a stop signal", SIGTERM, [] { ::kill(::getpid(), SIGTERM); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CookedDevice bench;
        const int status = takeTheLineThenEnd(bench.device.path(), c.end);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << describeStatus(status);
        bench.expectAsFound();
        EXPECT_TRUE(anotherUpdaterCanTake(bench.device.path()));
    }
}

TEST(EndingSignals, TheFirstProcessOfAPidNamespaceEndsItselfWhenTheSignalIsDropped) {
    // The kernel drops a signal whose action is the default in the first
    // process of a PID namespace (a container's entrypoint), so re-raising it
    // after the line is given back ends nothing. An intermediate child makes
    // the namespace; its own child is the namespace's first process.
    CookedDevice bench;
    constexpr int NO_NAMESPACE = 77;
    const int status = inChildProcess([&] {
        if (::unshare(CLONE_NEWPID) != 0) return NO_NAMESPACE;
        const int first = takeTheLineThenEnd(bench.device.path(), [] { ::kill(::getpid(), SIGTERM); });
        return WIFEXITED(first) ? WEXITSTATUS(first) : 128 + WTERMSIG(first);
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == NO_NAMESPACE) {
        GTEST_SKIP() << "this machine refuses a test a PID namespace of its own (unshare(CLONE_NEWPID))";
    }
    // Ended at once, as a shell reports an end by SIGTERM, and not by going on
    // to the end of its procedure (status 4).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << describeStatus(status);
    bench.expectAsFound();
}

}  // namespace
}  // namespace velmor::platform
