/*
 * Runs the installed program binaries as a caller does and checks what they do before any device
 * traffic. For each of three programs and each bad "diag-entry.conf", an Installation gets the
 * file, a special node or nothing, and a pseudo-terminal device sits beside it; runProgram then
 * must end with status 78, empty standard output and one exact error line naming the file and its
 * problem, in under 2 s, with the device untouched. Two further runs check that WIFI_RESET_PROGRAM
 * starts with no setting, and that losing the reader of standard output still ends with status 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <variant>

#include "tests/e2e/program_run.hpp"
#include "tests/e2e/programs.hpp"
#include "tests/emulator/pty_endpoint.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::e2e {
namespace {

using namespace std::chrono_literals;

// A device on a pseudo-terminal that must stay untouched.
struct QuietDevice {
    Installation& installation;
    emulator::PtyEndpoint endpoint{installation.folder() / "ttyVELMOR"};
    // Read at construction, after endpoint exists (members start in declaration order), so it
    // holds the line speed from before the run.
    unsigned long speedBefore = emulator::termiosSpeed(endpoint.lineSettings());

    void expectUntouched() {
        // Waits 50 ms for any byte the program might have sent.
        EXPECT_TRUE(endpoint.read(50ms).empty()) << "nothing may reach the device";
        EXPECT_EQ(emulator::termiosSpeed(endpoint.lineSettings()), speedBefore) << "the port was never opened";
    }
};

TEST(SettingCheck, AProgramThatSendsTheSequenceRefusesToStartWithoutAGoodSetting) {
    using Content = std::variant<std::monostate, std::string, sim::NotAFile>;  // monostate: no file at all
    const struct {
        const char* name;
        Content content;
        const char* problem;
    } cases[] = {
        {"missing", {}, "cannot be opened: No such file or directory"},
        {"one line", "Qz\n", "holds 1 lines, 2 expected"},
        {"short second text", "Qz\nk3Y-entry/Seq:4\n", "line 2 holds 15 bytes, 16 expected"},
        {"control byte", "Q\x01\nk3Y-entry/Seq:42\n", "line 1 holds a byte outside printable ASCII at position 2"},
        {"CR LF line ends", "Qz\r\nk3Y-entry/Seq:42\r\n",
         "line 1 ends with a carriage return: end each line with a line feed alone"},
        {"byte-order mark", "\xEF\xBB\xBFQz\nk3Y-entry/Seq:42\n",
         "starts with a UTF-8 byte-order mark (EF BB BF): save it as plain ASCII"},
        {"FIFO", sim::NotAFile::Fifo, "is not a regular file"},
        {"device node", sim::NotAFile::DeviceNode, "is not a regular file"},
        {"directory", sim::NotAFile::Directory, "is not a regular file"},
        {"read fails", sim::NotAFile::ReadFails, "cannot be read: Input/output error"},
    };
    for (const char* program : {MAIN_PROGRAM, CONTENTS_PROGRAM, WIFI_OTA_PROGRAM}) {
        for (const auto& c : cases) {
            Installation installation(program);
            // A string content writes the file, a NotAFile places that kind of node, and monostate
            // leaves nothing, which gives the "missing" case.
            if (const auto* text = std::get_if<std::string>(&c.content)) installation.write("diag-entry.conf", *text);
            if (const auto* kind = std::get_if<sim::NotAFile>(&c.content)) {
                sim::placeNotAFile(installation.folder() / "diag-entry.conf", *kind);
            }
            // Made fresh per case, after the setting is in place, so each run starts from an
            // unread terminal.
            QuietDevice device{installation};

            // The pseudo-terminal path is the only argument.
            const ProgramResult result = runProgram(installation.program(), {device.endpoint.path().string()}, 10s);

            const std::string label = installation.program().filename().string() + ", " + c.name;
            EXPECT_EQ(result.exitStatus, 78) << label;
            EXPECT_EQ(result.output, "") << label;
            const std::string expected = installation.program().filename().string() + ": " +
                                         (installation.folder() / "diag-entry.conf").string() + " " + c.problem + "\n";
            EXPECT_EQ(result.errors, expected) << label;
            // Every case's second text starts with "k3Y", so the message must not echo the
            // setting's contents.
            EXPECT_EQ(result.errors.find("k3Y"), std::string::npos) << label << ": the texts never show";
            EXPECT_LT(seconds(result.elapsed), 2.0) << label;
            device.expectUntouched();
        }
    }
}

TEST(SettingCheck, TheResetToolNeedsNoSetting) {
    Installation installation(WIFI_RESET_PROGRAM);
    const ProgramResult result = runProgram(installation.program(), {}, 10s);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "");
}

TEST(ProgramEntry, ACallerThatStopsReadingDoesNotStopTheProcedure) {
    // Standard output is a pipe whose reader has gone: records fail to be
    // written, and the program still runs to its end and exits 0.
    Installation installation(WIFI_OTA_PROGRAM);
    installation.writeSetting();
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    ::close(pipes[0]);
    RunOptions options;
    // Without a device the procedure takes a few seconds.
    options.timeout = 60s;
    // Setting this leaves the runner's own pipe without a writer, so nothing is read from the
    // program.
    options.standardOutput = pipes[1];
    const ProgramResult result = runProgram(installation.program(), {}, options);
    ::close(pipes[1]);
    ASSERT_FALSE(result.timedOut) << "still running after 60 s: killed";
    // The child starts with SIGPIPE at its default action, so signal 0 means the program itself
    // keeps the broken pipe from ending it.
    EXPECT_EQ(result.signal, 0) << "ended by " << strsignal(result.signal);
    EXPECT_EQ(result.exitStatus, 0);
}

}  // namespace
}  // namespace velmor::e2e
