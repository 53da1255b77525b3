// The serial-port library against pseudo-terminals, in real time.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <list>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "platform/asio_event_loop.hpp"
#include "platform/posix_port_library.hpp"
#include "tests/emulator/pty_endpoint.hpp"
#include "tests/platform/platform_test_support.hpp"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;
using emulator::PtyEndpoint;
using emulator::termiosSpeed;
using test::timed;

constexpr auto LATENESS_TOLERATED = 200ms;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A terminal as a shell leaves it: line editing, echo, signals, CR/LF
// translation, software and hardware flow control, 7 bits, 2 stop bits, and
// neither CLOCAL nor HUPCL, at 9,600 baud.
termios cookedSettings() {
    termios settings{};
    settings.c_iflag = ICRNL | IXON | IXOFF | IXANY | BRKINT;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_cflag = CS7 | PARENB | CSTOPB | CREAD | CRTSCTS;
    settings.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    settings.c_cc[VINTR] = 3;
    settings.c_cc[VEOF] = 4;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 5;
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    return settings;
}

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

    // Runs `action` inside the next wait, `after` from now.
    void during(Duration after, std::function<void()> action) {
        asio::steady_timer& timer = timers.emplace_back(loop.context(), after);
        timer.async_wait([action = std::move(action)](const std::error_code& error) {
            if (!error) action();
        });
    }

    test::TemporaryFolder folder;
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
        {"no input translation", &termios::c_iflag, IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL, 0},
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
    waitFor(100ms);
    EXPECT_EQ(target.received(), bytesOf("pong"));

    EXPECT_TRUE(port->close());
    EXPECT_FALSE(markedExclusive(device.slavePath()));
    intruder->open();
    EXPECT_TRUE(intruder->isOpen());
    EXPECT_EQ(otherTarget.sequence(), "error");
}

// --- closing ------------------------------------------------------------------------

TEST_F(CookedDevicePortTest, CloseGivesTheDeviceItsOwnSettingsBackAndKeepsThePortForThePath) {
    const termios own = device.lineSettings();
    const std::shared_ptr<SerialPort> port = openPort();
    port->setBaudRate(921600);
    ASSERT_NE(device.lineSettings().c_lflag, own.c_lflag);

    EXPECT_TRUE(port->close());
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
    EXPECT_LT(test::processCpuTime() - cpuBefore, 100ms);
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

    waitFor(100ms);
    EXPECT_EQ(target.sequence(), "opened data");
    EXPECT_EQ(target.received(), bytesOf("xyz"));
    EXPECT_TRUE(target.everyQueuedCallbackRanDuringAWait());
}

TEST_F(PosixPortTest, AReplyInPiecesArrivesAsSeveralChunksJoinedInOrder) {
    const std::shared_ptr<SerialPort> port = openPort();
    during(0ms, [&] { device.write(bytesOf("AB")); });
    during(100ms, [&] { device.write(bytesOf("CD")); });
    during(200ms, [&] { device.write(bytesOf("EF")); });
    waitFor(400ms);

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
    EXPECT_LT(test::processCpuTime() - cpuBefore, 100ms);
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
    EXPECT_EQ(device.lineSettings().c_lflag, own.c_lflag);

    const std::shared_ptr<SerialPort> port = openPort();
    EXPECT_TRUE(port->isOpen());
    EXPECT_TRUE(target.errors.empty());
}

}  // namespace
}  // namespace velmor::platform
