// The real programs give the device line back as they found it, whatever ends
// them: a signal during a wait, an erase or a send the device no longer takes,
// also in a container's first process; a device that stopped reading; a
// failure while the line is being taken. And they never take a line another
// program holds, the caller's own terminal, or a terminal that is no serial
// line at all.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/line_output.hpp"
#include "tests/e2e/e2e_bench.hpp"
#include "tests/e2e/programs.hpp"
#include "tests/emulator/pty_endpoint.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::e2e {
namespace {

using namespace std::chrono_literals;
using emulator::cookedSettings;
using emulator::Mode;
using emulator::sameSettings;

constexpr std::size_t MAIN_IMAGE_SIZE = 458752;
constexpr std::size_t MAIN_FRAME_COUNT = 224;
// The fixed waits and least polls of velmor_update_main on the recovery-loader
// road, up to the reply to WRITE_END: settle, probe, pause, records 3 to 9,
// INFO, four sector erases with their pauses and records, and one 10 ms poll
// for WRITE_START, each WRITE and WRITE_END.
constexpr auto RECOVERY_ROAD_TO_WRITE_END = 17890ms;
// A signal ends the program within this, whatever it was doing.
constexpr auto SIGNAL_HONOURED_WITHIN = 2s;

// velmor_update_main against a device already in its recovery loader, so the
// write phase comes soon, on a terminal that starts as a shell leaves it.
struct MainBench : E2eBench {
    termios ownSettings;

    MainBench() : E2eBench(MAIN_PROGRAM, deviceConfig(Mode::RecoveryLoader), cookedSettings()) {
        installation.write("main-1.44.bin", sim::patternedImage(MAIN_IMAGE_SIZE, 77));
        ownSettings = *device.lineSettings();
    }

    void expectLineGivenBack() const {
        const std::optional<termios> now = device.lineSettings();
        ASSERT_TRUE(now);
        EXPECT_TRUE(sameSettings(*now, ownSettings)) << "the device's own settings are back";
        EXPECT_EQ(device.exclusiveFlag(), false) << "no exclusive flag is left behind";
    }
};

// --- stop signals -----------------------------------------------------------------

enum class Moment { DuringAWait, DuringAnErase, DuringABlockedSend };

// How the program was started: from a shell, or as the first process of a new
// PID namespace (a container's entrypoint), which the kernel spares every
// signal whose action is the default, a re-raised one included.
enum class Start { FromAShell, FirstOfAPidNamespace };

struct StopSignalCase {
    int signal;
    Moment moment;
    Start start = Start::FromAShell;
};

std::string caseName(const StopSignalCase& c) {
    const char* moment = c.moment == Moment::DuringAWait     ? "DuringAWait"
                         : c.moment == Moment::DuringAnErase ? "DuringAnErase"
                                                             : "DuringABlockedSend";
    return std::string("SIG") + sigabbrev_np(c.signal) + moment +
           (c.start == Start::FirstOfAPidNamespace ? "AsFirstProcessOfAPidNamespace" : "");
}

void PrintTo(const StopSignalCase& c, std::ostream* out) { *out << caseName(c); }

SignalPlan stopSignalPlan(const StopSignalCase& c, MainBench& bench) {
    switch (c.moment) {
        case Moment::DuringAWait:
            // Early in the pause of a second after the probe, with the port
            // open: the runner may send it most of a second late and still
            // meet the pause.
            return signalAfterLine(c.signal, "#P2*", 100ms);
        case Moment::DuringAnErase:
            // Between the records that follow the first sector's ERASE: the
            // next request is more than two seconds away.
            return signalAfterLine(c.signal, "#P13*", 100ms);
        case Moment::DuringABlockedSend:
            // The device stops reading at the first WRITE but keeps answering,
            // so no reply wait holds the program: once the terminal's buffer is
            // full, it can only be stuck in a send.
            bench.device.stallReading(emulator::ReadingStall{emulator::RequestKind::Write, 0, 20ms});
            return SignalPlan{c.signal, [&bench](const ProgramResult&, Clock::duration) {
                                  const auto since = bench.device.stalledSince();
                                  return since && Clock::now() - *since >= 1500ms;
                              }};
    }
    return {};
}

class StopSignal : public ::testing::TestWithParam<StopSignalCase> {};

TEST_P(StopSignal, EndsTheProgramByThatSignalWithTheLineGivenBack) {
    const StopSignalCase c = GetParam();
    RunOptions options;
    // A signal during a wait or an erase comes within 7 s of the start; a
    // send blocks only once the writing has begun, at about 17 s.
    options.timeout = c.moment == Moment::DuringABlockedSend ? 120s : 30s;
    if (c.start == Start::FirstOfAPidNamespace) {
        if (const auto refused = pidNamespaceRefusal()) GTEST_SKIP() << "no new PID namespace on this machine: " << *refused;
        options.firstInNewPidNamespace = true;
    }
    MainBench bench;
    options.signal = stopSignalPlan(c, bench);

    const ProgramResult result = bench.run(options);

    ASSERT_TRUE(result.signalSentAt);
    const auto signalToEnd = std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed - *result.signalSentAt);
    RecordProperty("signal_to_end_ms", std::to_string(signalToEnd.count()));
    EXPECT_FALSE(result.timedOut);
    if (c.start == Start::FirstOfAPidNamespace) {
        // A re-raised signal does not end such a process: it ends itself with
        // the status a shell shows for that signal.
        EXPECT_TRUE(result.signal == c.signal || result.exitStatus == 128 + c.signal)
            << "ended by " << strsignal(result.signal) << ", status " << result.exitStatus;
    } else {
        EXPECT_EQ(result.signal, c.signal) << "ended by " << strsignal(result.signal) << ", status " << result.exitStatus;
    }
    EXPECT_LT(signalToEnd, SIGNAL_HONOURED_WITHIN);
    EXPECT_EQ(bench.received(result.startedAt + *result.signalSentAt), std::vector<std::string>{})
        << "nothing reaches the device once the signal was sent";
    bench.expectLineGivenBack();
    ASSERT_FALSE(result.lines.empty());
    switch (c.moment) {
        case Moment::DuringAWait: EXPECT_EQ(result.lines.back().text, "#P2*"); break;
        case Moment::DuringAnErase:
            EXPECT_EQ(bench.device.requests(emulator::RequestKind::Erase).size(), 1u) << "only the first sector was erased";
            break;
        case Moment::DuringABlockedSend:
            EXPECT_LE(result.lines.back().at, *result.signalSentAt - 1s) << "the program was stuck when signalled";
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(LineHardening, StopSignal,
                         ::testing::Values(StopSignalCase{SIGTERM, Moment::DuringAWait},
                                           StopSignalCase{SIGINT, Moment::DuringAWait},
                                           StopSignalCase{SIGHUP, Moment::DuringAWait},
                                           StopSignalCase{SIGTERM, Moment::DuringABlockedSend},
                                           StopSignalCase{SIGINT, Moment::DuringABlockedSend},
                                           StopSignalCase{SIGHUP, Moment::DuringABlockedSend},
                                           // Other signals that end a process:
                                           // the quit key's, and a crash's as
                                           // kill sends it.
                                           StopSignalCase{SIGQUIT, Moment::DuringAnErase},
                                           StopSignalCase{SIGSEGV, Moment::DuringAnErase},
                                           StopSignalCase{SIGTERM, Moment::DuringAnErase,
                                                          Start::FirstOfAPidNamespace}),
                         [](const ::testing::TestParamInfo<StopSignalCase>& named) { return caseName(named.param); });

TEST(StopSignal, ASignalIgnoredAtStartStaysIgnored) {
    // A shell starts a background job with SIGINT ignored; Ctrl-C at the
    // terminal must not reach it.
    E2eBench bench(WIFI_RESET_PROGRAM, deviceConfig(), cookedSettings());
    const termios own = *bench.device.lineSettings();
    RunOptions options;
    options.timeout = 30s;
    options.ignoredAtStart = {SIGINT};
    options.signal = SignalPlan{SIGINT, [](const ProgramResult&, Clock::duration elapsed) { return elapsed >= 500ms; }};

    const ProgramResult result = bench.run(options);

    ASSERT_TRUE(result.signalSentAt);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(bench.received(), std::vector<std::string>{"RESET"});
    EXPECT_TRUE(sameSettings(*bench.device.lineSettings(), own));
}

// --- a device that stops reading ------------------------------------------------------

TEST(StalledDevice, ADeviceThatStopsReadingButKeepsAnsweringLetsTheRunEndByItself) {
    // Reading stops after the WRITE of frame 215: frames 216 to 223 and
    // WRITE_END are still to go. The terminal's buffer takes a few of them;
    // each of the others may block for the stall limit before its send gives
    // up, and the repeated answers let every reply wait end at once.
    constexpr std::size_t STALL_AFTER_FRAME = 215;
    constexpr std::size_t SENDS_AFTER_STALL = MAIN_FRAME_COUNT - 1 - STALL_AFTER_FRAME + 1;
    const auto bound = RECOVERY_ROAD_TO_WRITE_END + platform::SEND_STALL_LIMIT * static_cast<int>(SENDS_AFTER_STALL) + 10s;
    MainBench bench;
    bench.device.stallReading(emulator::ReadingStall{emulator::RequestKind::Write, STALL_AFTER_FRAME, 20ms});

    const ProgramResult result = bench.run(std::chrono::ceil<std::chrono::seconds>(bound) + 30s);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_LT(result.elapsed, bound);
    // At least one send met the full terminal and gave up.
    EXPECT_GE(result.elapsed, RECOVERY_ROAD_TO_WRITE_END + platform::SEND_STALL_LIMIT);
    // Every frame was answered (by the repeats), then WRITE_END met a WRITE
    // answer and the procedure stopped at its record.
    ASSERT_FALSE(result.progress().empty());
    EXPECT_EQ(result.progress().back(), 98);
    EXPECT_EQ(bench.device.requests(emulator::RequestKind::Write).size(), STALL_AFTER_FRAME + 1);
    bench.expectLineGivenBack();
}

// --- a failure while the line is being taken -------------------------------------------

// velmor_update_wifi_2 opens the line first thing. Run with few descriptors,
// each step of its start meets the limit at one of these: at 3 the dynamic
// loader finds no descriptor for the libraries; above it the event loop's own
// descriptors, the look at the file locks and the line's open meet the limit
// one after the other; by 7 there is room for all.
class FewDescriptors : public ::testing::TestWithParam<rlim_t> {};

// Under UBSan a virtual call is checked through a pipe the runtime opens for
// the moment; with no descriptor left for it the check fails, and the runtime
// ends the process on the spot, whatever the program holds. No program can
// give its line back then.
bool endedByTheSanitizersForWantOfDescriptors(const ProgramResult& result) {
    return result.errors.find("invalid vptr") != std::string::npos &&
           result.errors.find("<memory cannot be printed>") != std::string::npos;
}

TEST_P(FewDescriptors, LeaveTheLineAsFoundForALaterRun) {
    E2eBench bench(WIFI_RESET_PROGRAM, deviceConfig(), cookedSettings());
    const termios own = *bench.device.lineSettings();
    RunOptions limited;
    limited.timeout = 30s;
    limited.descriptorLimit = GetParam();

    const ProgramResult result = bench.run(limited);

    // Its exit status is left alone: at the smallest limit the program never
    // reaches main (the loader gives up first), and under the sanitizers their
    // runtime may end it with a status of its own.
    EXPECT_FALSE(result.timedOut) << "the program ends by itself";
    if (endedByTheSanitizersForWantOfDescriptors(result)) {
        GTEST_SKIP() << "the sanitizers' runtime found no descriptor for itself and ended the program";
    }
    EXPECT_TRUE(sameSettings(*bench.device.lineSettings(), own)) << "the device's own settings are back";
    EXPECT_EQ(bench.device.exclusiveFlag(), false) << "no exclusive flag is left behind";

    const std::size_t resetsBefore = bench.device.requests(emulator::RequestKind::Reset).size();
    const ProgramResult later = bench.run(30s);
    EXPECT_FALSE(later.timedOut);
    EXPECT_EQ(bench.device.requests(emulator::RequestKind::Reset).size(), resetsBefore + 1)
        << "a later run reaches the device";
}

INSTANTIATE_TEST_SUITE_P(LineHardening, FewDescriptors, ::testing::Range<rlim_t>(3, 9),
                         [](const ::testing::TestParamInfo<rlim_t>& limit) {
                             return "Limit" + std::to_string(limit.param);
                         });

// --- lines that are not to be taken ---------------------------------------------------

const std::vector<std::string> NO_PORT_ROAD{"#P3*", "#P4*", "#P5*", "#P6*"};

TEST(HeldLine, ALineAnotherProgramHoldsExclusivelyIsLeftAlone) {
    E2eBench bench(WIFI_OTA_PROGRAM, deviceConfig(), cookedSettings());
    const termios own = *bench.device.lineSettings();
    bench.device.holdExclusively(true);

    const ProgramResult result = bench.run(60s);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(recordLines(result), NO_PORT_ROAD);
    EXPECT_TRUE(bench.device.log().empty()) << "nothing reached the device";
    EXPECT_TRUE(sameSettings(*bench.device.lineSettings(), own));
    EXPECT_EQ(bench.device.exclusiveFlag(), true) << "the other program's hold stands";
}

TEST(HeldLine, ALineAnotherProgramHoldsByItsFileLockIsNeverOpened) {
    // Root's open is not stopped by another holder, and an open alone raises
    // DTR and RTS on a real line, which resets many boards.
    E2eBench bench(WIFI_OTA_PROGRAM, deviceConfig(), cookedSettings());
    const termios own = *bench.device.lineSettings();
    bench.device.holdByLock(true);
    emulator::OpenWatch watch = bench.device.watchOpens();

    const ProgramResult result = bench.run(60s);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(recordLines(result), NO_PORT_ROAD);
    EXPECT_FALSE(watch.opened()) << "the line was opened";
    EXPECT_TRUE(bench.device.log().empty()) << "nothing reached the device";
    EXPECT_TRUE(sameSettings(*bench.device.lineSettings(), own));
}

TEST(HeldLine, TerminalsThatAreNoSerialLineAreNotTaken) {
    // Under a test runner the program has no controlling terminal, so
    // /dev/tty would not open anyway; the decision itself is proven by the
    // serial-port library's tests. Here: the programs take the no-port road.
    Installation installation(WIFI_OTA_PROGRAM);
    installation.writeSetting();
    for (const char* path : {"/dev/tty", "/dev/ptmx", "/dev/console"}) {
        const ProgramResult result = runProgram(installation.program(), {path}, 60s);
        EXPECT_EQ(result.exitStatus, 0) << path;
        EXPECT_EQ(recordLines(result), NO_PORT_ROAD) << path;
        EXPECT_EQ(result.errors, "") << path;
    }
}

// The caller's own terminal under its pseudo-terminal name, as
// `velmor_update_wifi_1 $(tty)` gives it: a terminal the program has for its
// controlling terminal, or has open as its standard output, is never the
// device, and the program takes the no-port road.
enum class CallersTerminal { Controlling, StandardOutput };

struct CallersTerminalCase {
    const char* name;
    CallersTerminal use;
    std::optional<termios> initialSettings;  // none: raw, so that what it shows is byte for byte what came
    std::vector<std::string> onThePipe;
    std::string onTheTerminal;
};

void PrintTo(const CallersTerminalCase& c, std::ostream* out) { *out << c.name; }

class CallersOwnTerminal : public ::testing::TestWithParam<CallersTerminalCase> {};

// All the terminal shows, once the program has gone.
std::string shownOn(emulator::PtyEndpoint& terminal) {
    std::string shown;
    for (Bytes more; !(more = terminal.read(200ms)).empty();) shown.append(more.begin(), more.end());
    return shown;
}

TEST_P(CallersOwnTerminal, IsNeverTakenForTheDevice) {
    const CallersTerminalCase& c = GetParam();
    Installation installation(WIFI_OTA_PROGRAM);
    installation.writeSetting();
    emulator::PtyEndpoint terminal(installation.folder() / "user-terminal", c.initialSettings);
    const termios before = terminal.lineSettings();
    RunOptions options;
    options.timeout = 30s;
    int output = -1;
    if (c.use == CallersTerminal::Controlling) {
        options.controllingTerminal = terminal.slavePath();
    } else {
        output = ::open(terminal.slavePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(output, 0);
        options.standardOutput = output;
    }

    const ProgramResult result = runProgram(installation.program(), {terminal.slavePath().string()}, options);
    if (output >= 0) ::close(output);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(recordLines(result), c.onThePipe);
    EXPECT_EQ(shownOn(terminal), c.onTheTerminal) << "no frame and no entry text reaches the terminal";
    EXPECT_TRUE(sameSettings(terminal.lineSettings(), before));
}

INSTANTIATE_TEST_SUITE_P(
    LineHardening, CallersOwnTerminal,
    ::testing::Values(CallersTerminalCase{"ItsControllingTerminal", CallersTerminal::Controlling, cookedSettings(),
                                          NO_PORT_ROAD, ""},
                      CallersTerminalCase{"ItsStandardOutput", CallersTerminal::StandardOutput, std::nullopt, {},
                                          "#P3*\n#P4*\n#P5*\n#P6*\n"}),
    [](const ::testing::TestParamInfo<CallersTerminalCase>& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace velmor::e2e
