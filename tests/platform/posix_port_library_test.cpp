// The serial-port library against pseudo-terminals, in real time.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <list>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "platform/asio_event_loop.hpp"
#include "platform/borrowed_line.hpp"
#include "platform/device_paths.hpp"
#include "platform/line_output.hpp"
#include "platform/line_settings.hpp"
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
using emulator::termiosSpeed;
using test::timed;

// A loaded machine (the whole suite runs with twice as many jobs as cores, and
// again under the sanitizers) may keep the process off a core for a while: a
// wait may end that late, bytes may take that long to come through the
// terminal, and an idle second may cost that much CPU time. A wait that polls
// spends most of its second on a core.
constexpr auto LATENESS_TOLERATED = 2s;
constexpr auto DATA_ARRIVAL_LIMIT = 5s;
constexpr auto IDLE_SECOND_CPU_LIMIT = 300ms;

// Whether the terminal turns away other openers. Root may open it anyway and
// ask; anybody else is refused with EBUSY.
bool markedExclusive(const std::filesystem::path& terminal) {
    const int descriptor = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return errno == EBUSY;
    int exclusive = 0;
    const bool asked = ::ioctl(descriptor, TIOCGEXCL, &exclusive) == 0;
    ::close(descriptor);
    return asked && exclusive != 0;
}

class PosixPortTest : public ::testing::Test {
protected:
    PosixPortTest() : PosixPortTest(std::nullopt) {}
    explicit PosixPortTest(std::optional<termios> initialSettings)
        : device(folder.path() / "device", initialSettings) {}

    // The device's port, with the recorder as its target, opened.
    std::shared_ptr<SerialPort> openPort() {
        std::shared_ptr<SerialPort> port = library.portForPath(device.path());
        if (!port) throw std::runtime_error("no port for the test device");
        port->setCallbackTarget(&target);
        port->open();
        return port;
    }

    test::Clock::duration waitFor(Duration time) {
        target.waiting = true;
        const auto took = timed([&] { loop.runFor(time); });
        target.waiting = false;
        return took;
    }

    // Waits in short waits until `count` bytes came in all, but at most
    // DATA_ARRIVAL_LIMIT.
    void waitForBytes(std::size_t count) {
        const auto deadline = test::Clock::now() + DATA_ARRIVAL_LIMIT;
        while (target.received().size() < count && test::Clock::now() < deadline) waitFor(20ms);
    }

    // Runs `action` inside the next wait, `after` from now.
    void during(Duration after, std::function<void()> action) {
        asio::steady_timer& timer = timers.emplace_back(loop.context(), after);
        timer.async_wait([action = std::move(action)](const std::error_code& error) {
            if (!error) action();
        });
    }

    sim::TempDir folder;
    PtyEndpoint device;
    test::RecordingTarget target;
    AsioEventLoop loop;
    PosixPortLibrary library{loop};
    std::list<asio::steady_timer> timers;
};

class CookedDevicePortTest : public PosixPortTest {
protected:
    CookedDevicePortTest() : PosixPortTest(cookedSettings()) {}
};

// --- ports by path ------------------------------------------------------------

TEST_F(PosixPortTest, GivesNoPortForWhatIsNotASerialTerminal) {
    const std::filesystem::path file = folder.path() / "file";
    std::ofstream(file) << "not a device";
    const std::filesystem::path dangling = folder.path() / "dangling";
    std::filesystem::create_symlink(folder.path() / "nowhere", dangling);

    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"empty path", ""},
        {"missing path", (folder.path() / "missing").string()},
        {"regular file", file.string()},
        {"directory", folder.path().string()},
        {"/dev/null", "/dev/null"},
        {"link to nothing", dangling.string()},
        // Terminals with no serial line behind them: opening one would put
        // the user's screen or the console into raw mode and write the
        // entry texts onto it.
        {"the caller's own terminal", "/dev/tty"},
        {"the pseudo-terminal multiplexer", "/dev/ptmx"},
        {"the system console", "/dev/console"},
        {"the current virtual console", "/dev/tty0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(library.portForPath(c.path), nullptr);
    }
}

TEST_F(PosixPortTest, GivesOnePortPerDeviceWhicheverPathLeadsToIt) {
    const std::shared_ptr<SerialPort> first = library.portForPath(device.path());
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->isOpen());
    EXPECT_EQ(first->baudRate(), 19200u);

    const std::filesystem::path otherLink = folder.path() / "other-link";
    std::filesystem::create_symlink(device.slavePath(), otherLink);
    EXPECT_EQ(library.portForPath(device.slavePath()), first);
    EXPECT_EQ(library.portForPath(otherLink), first);

    first->open();
    EXPECT_EQ(library.portForPath(device.path()), first);
    first->close();
    EXPECT_EQ(library.portForPath(device.path()), first);

    PtyEndpoint otherDevice(folder.path() / "other-device");
    const std::shared_ptr<SerialPort> other = library.portForPath(otherDevice.path());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
}

// A sysfs tree of its own, in which /dev/null's device number stands for a
// terminal of the test's choosing.
class FakeSysfs {
public:
    FakeSysfs(const char* subsystem, bool busDevice, std::optional<std::string> type) {
        struct stat status {};
        if (::stat("/dev/null", &status) != 0) throw std::runtime_error("no /dev/null");
        const std::filesystem::path entry = root_.path() / "dev" / "char" /
                                            (std::to_string(::major(status.st_rdev)) + ":" +
                                             std::to_string(::minor(status.st_rdev)));
        std::filesystem::create_directories(entry);
        std::filesystem::create_directories(root_.path() / "class" / subsystem);
        std::filesystem::create_directory_symlink(std::filesystem::path("../../../class") / subsystem,
                                                  entry / "subsystem");
        if (busDevice) {
            std::filesystem::create_directories(root_.path() / "devices" / "port0");
            std::filesystem::create_directory_symlink("../../../devices/port0", entry / "device");
        }
        if (type) std::ofstream(entry / "type") << *type << "\n";
    }

    const std::filesystem::path& root() const { return root_.path(); }

private:
    sim::TempDir root_;
};

TEST(SerialTerminalDecision, OnlyATerminalWithABusDeviceThatIsNoEmptyUartPortCounts) {
    const struct {
        const char* name;
        const char* subsystem;
        bool busDevice;
        std::optional<std::string> type;
        bool counts;
    } cases[] = {
        {"a UART port", "tty", true, "4", true},
        {"a legacy port with no UART behind it", "tty", true, "0", false},
        {"a port whose driver has no type file (USB)", "tty", true, std::nullopt, true},
        {"a terminal the kernel made up (console, virtual console)", "tty", false, std::nullopt, false},
        {"a device of another class", "mem", true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeSysfs sysfs(c.subsystem, c.busDevice, c.type);
        EXPECT_EQ(isSerialTerminal("/dev/null", sysfs.root()), c.counts);
    }
    const sim::TempDir empty;
    EXPECT_FALSE(isSerialTerminal("/dev/null", empty.path())) << "no sysfs entry at all";
}

TEST(SerialTerminalDecision, AMachinesOwnUartPortCounts) {
    // Decided from sysfs alone: the port is never opened.
    if (!std::filesystem::exists("/sys/class/tty/ttyS0/device") || !std::filesystem::exists("/dev/ttyS0")) {
        GTEST_SKIP() << "this machine has no ttyS0 with a device behind it";
    }
    std::ifstream typeFile("/sys/class/tty/ttyS0/type");
    int type = -1;
    typeFile >> type;
    EXPECT_EQ(isSerialTerminal("/dev/ttyS0"), type != 0);
}

// --- line settings ------------------------------------------------------------

TEST_F(CookedDevicePortTest, OpenSetsARawEightNOneLineWithoutFlowControlAtTheStoredRate) {
    const std::shared_ptr<SerialPort> port = openPort();
    ASSERT_TRUE(port->isOpen());
    // A pseudo-terminal refuses to switch modem lines; that must not fail the open.
    EXPECT_TRUE(target.errors.empty());

    const termios line = device.lineSettings();
    const struct {
        const char* name;
        tcflag_t termios::*field;
        tcflag_t mask;
        tcflag_t expected;
    } cases[] = {
        {"no line editing, echo, signals", &termios::c_lflag, ICANON | ECHO | ECHONL | ISIG | IEXTEN, 0},
        {"no output processing", &termios::c_oflag, OPOST, 0},
        {"no input translation", &termios::c_iflag, BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL, 0},
        {"a BREAK is ignored, not read as a 0x00 byte", &termios::c_iflag, IGNBRK, IGNBRK},
        {"no parity check", &termios::c_iflag, INPCK, 0},
        {"8 data bits", &termios::c_cflag, CSIZE, CS8},
        {"no parity", &termios::c_cflag, PARENB, 0},
        {"1 stop bit", &termios::c_cflag, CSTOPB, 0},
        {"no RTS/CTS", &termios::c_cflag, CRTSCTS, 0},
        {"no XON/XOFF", &termios::c_iflag, IXON | IXOFF | IXANY, 0},
        {"local, receiving, hang up on close", &termios::c_cflag, CLOCAL | CREAD | HUPCL, CLOCAL | CREAD | HUPCL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line.*c.field & c.mask, c.expected);
    }
    EXPECT_EQ(line.c_cc[VMIN], 1);
    EXPECT_EQ(line.c_cc[VTIME], 0);
    EXPECT_EQ(termiosSpeed(line), 19200u);

    port->setBaudRate(921600);
    EXPECT_EQ(port->baudRate(), 921600u);
    const termios fast = device.lineSettings();
    EXPECT_EQ(termiosSpeed(fast), 921600u);
    EXPECT_EQ(cfgetispeed(&fast), B921600);
    // The whole setting again, not the rate alone.
    EXPECT_EQ(fast.c_lflag, line.c_lflag);
    EXPECT_EQ(fast.c_iflag, line.c_iflag);
    EXPECT_EQ(fast.c_cflag & ~tcflag_t{CBAUD}, line.c_cflag & ~tcflag_t{CBAUD});
    EXPECT_TRUE(target.errors.empty());
}

TEST_F(PosixPortTest, AnUnsupportedRateRaisesTheErrorAtOnceAndIsKept) {
    const std::shared_ptr<SerialPort> port = openPort();
    port->setBaudRate(12345);
    EXPECT_EQ(port->baudRate(), 12345u);
    ASSERT_EQ(target.sequence(), "error");
    EXPECT_EQ(target.errors[0].number, EINVAL);
    EXPECT_EQ(target.errors[0].path, device.slavePath().string());
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(termiosSpeed(device.lineSettings()), 19200u);

    // Opening at the stored rate fails the same way, and leaves the port closed.
    port->close();
    port->open();
    EXPECT_EQ(target.sequence(), "error error");
    EXPECT_FALSE(port->isOpen());
}

// --- modem lines ----------------------------------------------------------------------

// A pseudo-terminal has no modem lines and refuses every request on them
// (ENOTTY), so the requests the port makes are watched rather than their effect.
TEST(ModemLines, RtsAndDtrGoOffRightAfterTheSettingsAndOnlyARealFailureFailsTheOpen) {
    const struct {
        const char* name;
        int refusal;  // the errno of a refused request; 0: done
        bool opens;
    } cases[] = {
        {"switched off", 0, true},
        {"a terminal without modem lines", ENOTTY, true},
        {"a driver that does not know the request", EINVAL, true},
        {"a line that fails", EIO, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::TempDir folder;
        PtyEndpoint device(folder.path() / "device", cookedSettings());
        const termios own = device.lineSettings();
        struct Request {
            bool onTheDevice;
            unsigned long request;
            int lines;
            termios lineThen;  // the line's settings when the request came
        };
        std::vector<Request> requests;
        AsioEventLoop loop;
        PosixPortLibrary library(loop, [&](int descriptor, unsigned long request, int lines) {
            struct stat opened {};
            struct stat terminal {};
            const bool onTheDevice = ::fstat(descriptor, &opened) == 0 &&
                                     ::stat(device.slavePath().c_str(), &terminal) == 0 &&
                                     opened.st_rdev == terminal.st_rdev;
            requests.push_back(Request{onTheDevice, request, lines, device.lineSettings()});
            if (c.refusal == 0) return 0;
            errno = c.refusal;
            return -1;
        });
        test::RecordingTarget target;
        const std::shared_ptr<SerialPort> port = library.portForPath(device.path());
        ASSERT_NE(port, nullptr);
        port->setCallbackTarget(&target);
        const std::size_t descriptorsBefore = test::openDescriptorCount();

        port->open();

        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].onTheDevice);
        EXPECT_EQ(requests[0].request, static_cast<unsigned long>(TIOCMBIC));
        EXPECT_EQ(requests[0].lines, TIOCM_RTS | TIOCM_DTR);
        EXPECT_TRUE(sameSettings(requests[0].lineThen, linkLineSettings(own, B19200)))
            << "the link's settings are on the line already";
        EXPECT_EQ(port->isOpen(), c.opens);
        if (c.opens) {
            EXPECT_TRUE(target.errors.empty());
            continue;
        }
        ASSERT_EQ(target.sequence(), "error");
        EXPECT_EQ(target.errors[0].number, c.refusal);
        EXPECT_TRUE(sameSettings(device.lineSettings(), own)) << "the device keeps its own settings";
        EXPECT_EQ(device.exclusiveFlag(), false);
        EXPECT_EQ(borrowedLineCount(), 0);
        EXPECT_EQ(test::openDescriptorCount(), descriptorsBefore);
    }
}

// --- exclusive use ----------------------------------------------------------------

TEST_F(PosixPortTest, AnOpenPortKeepsEveryOtherUpdaterOutUntilItCloses) {
    const std::shared_ptr<SerialPort> port = openPort();
    ASSERT_TRUE(port->isOpen());
    EXPECT_TRUE(markedExclusive(device.slavePath()));

    AsioEventLoop otherLoop;
    PosixPortLibrary otherLibrary(otherLoop);
    test::RecordingTarget otherTarget;
    const std::shared_ptr<SerialPort> intruder = otherLibrary.portForPath(device.path());
    ASSERT_NE(intruder, nullptr);
    intruder->setCallbackTarget(&otherTarget);
    const std::size_t descriptorsBefore = test::openDescriptorCount();
    intruder->open();
    EXPECT_EQ(otherTarget.sequence(), "error");
    EXPECT_FALSE(intruder->isOpen());
    EXPECT_EQ(test::openDescriptorCount(), descriptorsBefore);
    EXPECT_FALSE(intruder->send(bytesOf("x")));

    // The holder still has the line, both ways.
    EXPECT_TRUE(port->send(bytesOf("ping")));
    EXPECT_EQ(device.readExactly(4, 2s), bytesOf("ping"));
    ASSERT_TRUE(device.write(bytesOf("pong")));
    waitForBytes(4);
    EXPECT_EQ(target.received(), bytesOf("pong"));

    EXPECT_TRUE(port->close());
    EXPECT_FALSE(markedExclusive(device.slavePath()));
    intruder->open();
    EXPECT_TRUE(intruder->isOpen());
    EXPECT_EQ(otherTarget.sequence(), "error");
}

TEST_F(CookedDevicePortTest, ALineAnotherProgramHoldsExclusivelyIsLeftAsItIs) {
    // Root may open a terminal despite its TIOCEXCL; the port must not.
    const termios own = device.lineSettings();
    device.holdExclusively(true);
    const std::size_t descriptorsBefore = test::openDescriptorCount();

    const std::shared_ptr<SerialPort> port = openPort();
    EXPECT_FALSE(port->isOpen());
    ASSERT_EQ(target.sequence(), "error");
    EXPECT_EQ(target.errors[0].number, EBUSY);
    EXPECT_EQ(test::openDescriptorCount(), descriptorsBefore);
    EXPECT_EQ(borrowedLineCount(), 0);
    EXPECT_EQ(device.exclusiveFlag(), true) << "the other program's hold stands";
    EXPECT_TRUE(sameSettings(device.lineSettings(), own));
    EXPECT_FALSE(port->send(bytesOf("x")));
    EXPECT_TRUE(device.read(100ms).empty());

    // Once the other program lets go, the line can be had: nothing of the
    // refused opening (its lock) was left behind.
    device.holdExclusively(false);
    port->open();
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(device.exclusiveFlag(), true);
    port->close();
    EXPECT_EQ(device.exclusiveFlag(), false);
    EXPECT_EQ(target.sequence(), "error");
}

TEST_F(CookedDevicePortTest, ALineTheSignalHandlerCouldNotGiveBackIsNotTaken) {
    std::list<PtyEndpoint> others;
    std::vector<std::shared_ptr<SerialPort>> held;
    for (int i = 0; i < BORROWED_LINES_MAX; ++i) {
        PtyEndpoint& other = others.emplace_back(folder.path() / ("other-" + std::to_string(i)));
        held.push_back(library.portForPath(other.path()));
        held.back()->open();
        ASSERT_TRUE(held.back()->isOpen());
    }
    const termios own = device.lineSettings();
    const std::shared_ptr<SerialPort> port = openPort();
    EXPECT_FALSE(port->isOpen());
    ASSERT_EQ(target.sequence(), "error");
    EXPECT_EQ(target.errors[0].number, EMFILE);
    EXPECT_TRUE(sameSettings(device.lineSettings(), own));
    EXPECT_EQ(device.exclusiveFlag(), false);

    held.front()->close();
    port->open();
    EXPECT_TRUE(port->isOpen());
}

// --- closing ------------------------------------------------------------------------

TEST_F(CookedDevicePortTest, CloseGivesTheDeviceItsOwnSettingsBackAndKeepsThePortForThePath) {
    const termios own = device.lineSettings();
    const std::shared_ptr<SerialPort> port = openPort();
    port->setBaudRate(921600);
    ASSERT_NE(device.lineSettings().c_lflag, own.c_lflag);
    EXPECT_EQ(borrowedLineCount(), 1) << "where a stop signal's handler finds it";

    EXPECT_TRUE(port->close());
    EXPECT_EQ(borrowedLineCount(), 0);
    EXPECT_FALSE(port->isOpen());
    const termios restored = device.lineSettings();
    EXPECT_EQ(restored.c_iflag, own.c_iflag);
    EXPECT_EQ(restored.c_oflag, own.c_oflag);
    EXPECT_EQ(restored.c_cflag, own.c_cflag);
    EXPECT_EQ(restored.c_lflag, own.c_lflag);
    EXPECT_EQ(termiosSpeed(restored), 9600u);
    EXPECT_FALSE(port->close());

    // The same port reopens, at the rate it was left at.
    ASSERT_EQ(library.portForPath(device.path()), port);
    port->open();
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(termiosSpeed(device.lineSettings()), 921600u);
    EXPECT_TRUE(target.errors.empty());
}

TEST_F(PosixPortTest, AReadEndedByACloseDeliversNothingAndIsNoRemoval) {
    const std::shared_ptr<SerialPort> port = openPort();
    ASSERT_TRUE(device.write(bytesOf("late")));
    std::this_thread::sleep_for(50ms);
    port->close();

    waitFor(100ms);
    EXPECT_EQ(target.sequence(), "");
    EXPECT_EQ(library.portForPath(device.path()), port);

    // Reopened twice before a wait: the cancelled reads of the earlier
    // openings come in the same wait as the current one's.
    port->open();
    port->close();
    port->open();
    waitFor(100ms);
    ASSERT_FALSE(target.events.empty());
    EXPECT_EQ(target.events[0].what, "opened");
    for (std::size_t i = 1; i < target.events.size(); ++i) EXPECT_EQ(target.events[i].what, "data");
    EXPECT_TRUE(port->isOpen());
}

// --- removal --------------------------------------------------------------------------

TEST_F(PosixPortTest, ADeviceThatDisappearsIsReportedRemovedClosedAndForgotten) {
    // Suites run in parallel: while anybody holds the vanished terminal, its
    // number cannot go to another process's new terminal, so its name stays
    // gone until the device comes back.
    const int numberHold = ::open(device.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(numberHold, 0);
    std::shared_ptr<SerialPort> port = openPort();
    target.held = port;
    const std::weak_ptr<SerialPort> watched = port;
    port.reset();

    during(100ms, [&] { device.disappear(); });
    const auto took = waitFor(500ms);

    EXPECT_GE(took, 500ms);
    EXPECT_EQ(target.sequence(), "opened error removed");
    EXPECT_TRUE(target.everyQueuedCallbackRanDuringAWait());
    ASSERT_EQ(target.errors.size(), 1u);
    EXPECT_EQ(target.errors[0].number, EIO);
    EXPECT_EQ(target.errors[0].path, device.slavePath().string());
    // Nobody holds the removed port any more, and the library has let go of it.
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(borrowedLineCount(), 0);

    EXPECT_EQ(library.portForPath(device.path()), nullptr);
    ::close(numberHold);
    device.reappear();
    const std::shared_ptr<SerialPort> fresh = library.portForPath(device.path());
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->isOpen());
    fresh->setCallbackTarget(&target);
    fresh->open();
    EXPECT_TRUE(fresh->isOpen());
}

TEST_F(PosixPortTest, AHungUpLineDoesNotKeepTheLoopBusy) {
    const std::shared_ptr<SerialPort> port = openPort();
    during(20ms, [&] { device.disappear(); });
    const auto cpuBefore = test::processCpuTime();
    waitFor(1000ms);
    EXPECT_LT(test::processCpuTime() - cpuBefore, IDLE_SECOND_CPU_LIMIT);
    EXPECT_FALSE(port->isOpen());
}

TEST_F(PosixPortTest, ASendToAVanishedDeviceFailsWithTheErrorAtOnce) {
    const std::shared_ptr<SerialPort> port = openPort();
    waitFor(20ms);
    device.disappear();

    EXPECT_FALSE(port->send(bytesOf("anyone there?")));
    ASSERT_EQ(target.sequence(), "opened error");
    EXPECT_FALSE(target.events.back().duringWait);
    EXPECT_EQ(target.errors[0].number, EIO);

    waitFor(100ms);
    EXPECT_EQ(target.sequence(), "opened error error removed");
    EXPECT_FALSE(port->isOpen());
}

// --- receiving ----------------------------------------------------------------------------

TEST_F(PosixPortTest, CallbacksAndBytesThatCameMeanwhileWaitForTheNextWait) {
    const std::shared_ptr<SerialPort> port = openPort();
    ASSERT_TRUE(device.write(bytesOf("xyz")));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(target.sequence(), "");

    waitForBytes(3);
    EXPECT_EQ(target.sequence(), "opened data");
    EXPECT_EQ(target.received(), bytesOf("xyz"));
    EXPECT_TRUE(target.everyQueuedCallbackRanDuringAWait());
}

TEST_F(PosixPortTest, AReplyInPiecesArrivesAsSeveralChunksJoinedInOrder) {
    const std::shared_ptr<SerialPort> port = openPort();
    // Half a second apart: even a process kept off its core for a while
    // reads the first piece before the last one comes.
    during(0ms, [&] { device.write(bytesOf("AB")); });
    during(500ms, [&] { device.write(bytesOf("CD")); });
    during(1000ms, [&] { device.write(bytesOf("EF")); });
    waitFor(1000ms);
    waitForBytes(6);

    EXPECT_GE(target.chunks.size(), 2u);
    EXPECT_EQ(target.received(), bytesOf("ABCDEF"));
    EXPECT_TRUE(target.everyQueuedCallbackRanDuringAWait());
}

TEST_F(PosixPortTest, AWaitLastsItsFullTimeAlsoWhenDataArrivesAtOnce) {
    const struct {
        const char* name;
        bool data;
    } cases[] = {{"idle line", false}, {"data in the first millisecond", true}};
    const std::shared_ptr<SerialPort> port = openPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.data) during(1ms, [&] { device.write(bytesOf("now")); });
        const auto took = waitFor(300ms);
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 300ms + LATENESS_TOLERATED);
    }
    EXPECT_EQ(target.received(), bytesOf("now"));
}

TEST_F(PosixPortTest, AnOpenPortWaitsWithoutPolling) {
    const std::shared_ptr<SerialPort> port = openPort();
    const auto cpuBefore = test::processCpuTime();
    waitFor(1000ms);
    EXPECT_LT(test::processCpuTime() - cpuBefore, IDLE_SECOND_CPU_LIMIT);
}

// --- sending ------------------------------------------------------------------------------

TEST_F(PosixPortTest, SendOnAPortThatIsNotOpenWritesNothingAndFails) {
    const std::shared_ptr<SerialPort> port = library.portForPath(device.path());
    port->setCallbackTarget(&target);
    EXPECT_FALSE(port->send(bytesOf("never opened")));
    port->open();
    port->close();
    EXPECT_FALSE(port->send(bytesOf("closed")));
    EXPECT_TRUE(device.read(100ms).empty());
}

TEST_F(PosixPortTest, AFlashFrameSizedBlockArrivesWhole) {
    const std::shared_ptr<SerialPort> port = openPort();
    port->setBaudRate(921600);
    Bytes frame(2058);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<Byte>(i * 7 + 1);

    EXPECT_TRUE(port->send(frame));
    EXPECT_EQ(device.readExactly(frame.size(), 2s), frame);
    EXPECT_TRUE(target.errors.empty());
}

TEST_F(CookedDevicePortTest, ASendToADeviceThatStoppedReadingGivesUpAndTheCloseStillGivesTheLineBack) {
    const termios own = device.lineSettings();
    const std::shared_ptr<SerialPort> port = openPort();
    port->setBaudRate(921600);
    waitFor(20ms);

    // Far more than the terminal's buffer holds, and nobody reads the device
    // end. Bytes the kernel still moves inside the terminal count as progress,
    // and on a loaded machine that may come late: the first send's bound is loose.
    bool sent = true;
    const auto first = timed([&] { sent = port->send(Bytes(256 * 1024, 0x55)); });
    EXPECT_FALSE(sent);
    EXPECT_GE(first, SEND_STALL_LIMIT);
    EXPECT_LT(first, SEND_STALL_LIMIT * 4);
    // The terminal is full now: the next frame gets no byte in at all.
    const auto second = timed([&] { sent = port->send(Bytes(2058, 0xAA)); });
    EXPECT_FALSE(sent);
    EXPECT_GE(second, SEND_STALL_LIMIT);
    EXPECT_LT(second, SEND_STALL_LIMIT + 1500ms);

    ASSERT_EQ(target.sequence(), "opened error error");
    EXPECT_FALSE(target.events.back().duringWait) << "raised inside the send";
    EXPECT_EQ(target.errors[0].number, ETIMEDOUT);
    EXPECT_EQ(target.errors[1].number, ETIMEDOUT);
    EXPECT_TRUE(port->isOpen());

    const auto closing = timed([&] { EXPECT_TRUE(port->close()); });
    EXPECT_LT(closing, 1s);
    EXPECT_TRUE(sameSettings(device.lineSettings(), own));
    EXPECT_EQ(device.exclusiveFlag(), false);
}

TEST_F(PosixPortTest, ASlowLineThatKeepsTakingBytesIsNoStall) {
    const std::shared_ptr<SerialPort> port = openPort();
    Bytes block(24 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<Byte>(i * 13 + 5);
    // While the send lasts, the device takes 1 KiB every 400 ms: the send
    // outlasts the stall limit, but bytes keep leaving.
    std::atomic<bool> sending{true};
    Bytes taken;
    std::thread slowReader([&] {
        while (sending) {
            std::this_thread::sleep_for(400ms);
            Byte chunk[1024];
            const ssize_t got = ::read(device.masterDescriptor(), chunk, sizeof chunk);
            if (got > 0) taken.insert(taken.end(), chunk, chunk + got);
        }
    });
    bool sent = false;
    const auto took = timed([&] { sent = port->send(block); });
    sending = false;
    slowReader.join();
    const Bytes rest = device.readExactly(block.size() - taken.size(), 2s);
    taken.insert(taken.end(), rest.begin(), rest.end());

    EXPECT_TRUE(sent);
    EXPECT_GT(took, SEND_STALL_LIMIT);
    EXPECT_TRUE(target.errors.empty());
    EXPECT_EQ(taken, block);
}

TEST(DrainAllowance, IsTheQueuedBytesTimeAtTheLineRatePlusTheMargin) {
    const struct {
        std::size_t queued;
        std::uint32_t rate;
        std::chrono::milliseconds expected;
    } cases[] = {
        {0, 921600, DRAIN_MARGIN},
        {1, 921600, DRAIN_MARGIN + 1ms},  // a part of a millisecond counts whole
        {2058, 921600, DRAIN_MARGIN + 23ms},
        {4096, 9600, DRAIN_MARGIN + 4267ms},
        {4096, 19200, DRAIN_MARGIN + 2134ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.queued) + " bytes at " + std::to_string(c.rate));
        EXPECT_EQ(drainAllowance(c.queued, c.rate), c.expected);
    }
}

TEST(OutputDrain, WaitsForTheQueueToEmptyButNoLongerThanItsAllowance) {
    // 2,058 bytes at 9,600 baud may take 2,144 ms plus the margin: an allowance
    // of seconds, which a process kept off its core for a while does not use up.
    constexpr std::uint32_t RATE = 9600;
    const auto allowance = drainAllowance(2058, RATE);
    const struct {
        const char* name;
        std::function<std::optional<std::size_t>(int look)> queue;
        bool left;
        std::chrono::milliseconds least;
        std::chrono::milliseconds most;
        std::optional<int> looks;  // how often the queue is looked at, when that is fixed
    } cases[] = {
        {"a queue that empties", [](int look) { return std::optional<std::size_t>(look < 3 ? 2058 : 0); }, true, 0ms,
         allowance, 4},
        {"a queue that never empties", [](int) { return std::optional<std::size_t>(2058); }, false, allowance,
         allowance + LATENESS_TOLERATED, std::nullopt},
        // Answered at the first look, without waiting out a margin.
        {"nothing queued", [](int) { return std::optional<std::size_t>(0); }, true, 0ms, DRAIN_MARGIN, 1},
        {"a terminal that cannot tell", [](int) { return std::optional<std::size_t>(); }, false, 0ms, DRAIN_MARGIN, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int looks = 0;
        bool left = false;
        const auto took = timed([&] { left = waitForOutputToLeave([&] { return c.queue(looks++); }, RATE); });
        EXPECT_EQ(left, c.left);
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
        if (c.looks) {
            EXPECT_EQ(looks, *c.looks);
        }
    }
}

// --- the library's end ----------------------------------------------------------------------

TEST_F(CookedDevicePortTest, TheLibraryReleasesWhatIsStillOpenWhenItEnds) {
    const termios own = device.lineSettings();
    const std::size_t descriptorsBefore = test::openDescriptorCount();
    std::shared_ptr<SerialPort> survivor;
    {
        AsioEventLoop ownLoop;
        PosixPortLibrary ownLibrary(ownLoop);
        survivor = ownLibrary.portForPath(device.path());
        survivor->open();
        ASSERT_TRUE(survivor->isOpen());
    }
    EXPECT_FALSE(survivor->isOpen());
    EXPECT_EQ(test::openDescriptorCount(), descriptorsBefore);
    EXPECT_EQ(borrowedLineCount(), 0);
    EXPECT_EQ(device.lineSettings().c_lflag, own.c_lflag);

    const std::shared_ptr<SerialPort> port = openPort();
    EXPECT_TRUE(port->isOpen());
    EXPECT_TRUE(target.errors.empty());
}

}  // namespace
}  // namespace velmor::platform
