/*
 * End-to-end tests that start the built emulator program as a child process with posix_spawn and
 * talk to it over its pseudo-terminal through PtyHost. EmulatorProcess gives each run its own
 * temporary directory and writes the entry-texts file there. It sends the child's standard output
 * and error to files, polls for files, log text and the exit status, and its destructor kills and
 * reaps a child still running. The tests cover a full flashing run ending at SIGTERM, options and
 * faults with a timed stop, refusal of a bad setting, and the help and unknown-option exits.
 * Several runs also check that no output holds the entry texts.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "tests/emulator/model_bench.hpp"
#include "tests/emulator/pty_host.hpp"
#include "tests/sim/temp_dir.hpp"

// posix_spawn is given the parent's environment through this POSIX global.
extern char** environ;

namespace velmor::emulator {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, which the
// polling helpers treat as text not yet present.
std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run of velmor_device_emulator in a directory of its own, its standard
// output and error in files there.
class EmulatorProcess {
public:
    // Every run gets a valid setting file named diag-entry.conf with the two test texts, one per
    // line.
    EmulatorProcess() {
        std::ofstream(file("diag-entry.conf")) << TEXTS.first << '\n' << TEXTS.second << '\n';
    }
    // pid_ is positive only while a started child has not been reaped, so a run whose test failed
    // early does not leave the program running.
    ~EmulatorProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    fs::path file(const std::string& name) const { return folder_.path() / name; }

    // The argv pointers point into `arguments`, which lives until posix_spawn has returned.
    // Descriptors 1 and 2 are opened only in the child, on files in the run's directory,
    // truncating any earlier content.
    void start(const std::vector<std::string>& options) {
        std::vector<std::string> arguments{VELMOR_DEVICE_EMULATOR};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns an error number rather than setting errno, so zero is the one
        // success value.
        ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Polls every 5 ms. The deadline is checked only while the file is missing, so a file already
    // present returns true at once.
    bool waitForFile(const fs::path& path, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!fs::exists(path)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Whether `text` shows in `file` within `timeout`.
    bool waitForText(const fs::path& path, const std::string& text, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Rereads the whole file at each poll, so text the child appends at any time is found.
        while (contentOf(path).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The exit status, or -1 when it did not exit within `timeout`.
    int waitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG returns at once while the child still runs. Once the child is reaped, pid_
            // is cleared so the destructor will not signal a reused process id. A child ended by a
            // signal reports 128 plus the signal number, as shells do. A timeout leaves pid_ set
            // for the destructor.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

    void signal(int number) const { ::kill(pid_, number); }

    // Nothing the program wrote or left may hold the entry texts.
    void expectTextsNowhere(const std::vector<fs::path>& files) const {
        // Each text is searched for separately in each file, so a leak of either one fails.
        for (const fs::path& path : files) {
            const std::string content = contentOf(path);
            EXPECT_EQ(content.find(TEXTS.second), std::string::npos) << path;
            EXPECT_EQ(content.find(TEXTS.first), std::string::npos) << path;
        }
    }

private:
    sim::TempDir folder_;
    pid_t pid_ = -1;
};

// Every reply is checked as it arrives. The host lives in its own block, so the terminal is closed
// before SIGTERM is sent and the dumps are read after the exit.
TEST(EmulatorProgram, ServesAFlashingRunAndLeavesDumpsAndALogAtSigterm) {
    EmulatorProcess run;
    // A text ends after a second without bytes; the second text goes out once
    // the log shows the first one ended, so no gap has to outlast the timeout.
    run.start({"--link", run.file("ttyVELMOR").string(), "--setting", run.file("diag-entry.conf").string(), "--log",
               run.file("device.log").string(), "--dump-internal", run.file("internal.bin").string(),
               "--dump-external", run.file("external.bin").string(), "--ready-file", run.file("ready").string(),
               "--inter-byte-timeout", "1000"});
    // The ready file appears only once the link exists, so the terminal can be opened after this.
    ASSERT_TRUE(run.waitForFile(run.file("ready"), 10s));
    EXPECT_TRUE(fs::is_symlink(run.file("ttyVELMOR")));

    const Bytes data = chunk(0x5A);
    {
        PtyHost host(run.file("ttyVELMOR"));
        host.send(INFO);
        // Byte 2 of the 64-byte INFO reply is expected to be 0 in the application mode and 2 after
        // both entry texts, matching mode=application and mode=diag in the log.
        EXPECT_EQ(host.receive(64).at(2), 0);
        host.send(bytesOf(TEXTS.first));
        ASSERT_TRUE(run.waitForText(run.file("device.log"), "entry-text=matched-first", 10s));
        host.send(bytesOf(TEXTS.second));
        ASSERT_TRUE(run.waitForText(run.file("device.log"), "entry-text=matched-second", 10s));
        host.send(INFO);
        EXPECT_EQ(host.receive(64).at(2), 2);
        // Erase block 3, then a write session with one 2048-byte frame at 0x30000; every reply is
        // two bytes with 0x00 in its second.
        for (const Bytes& request : {eraseBlock(3), WRITE_START, writeFrame(0x3'0000, data), WRITE_END}) {
            host.send(request);
            EXPECT_EQ(host.receive(2).at(1), 0x00);
        }
    }
    run.signal(SIGTERM);
    ASSERT_EQ(run.waitForExit(10s), 0);

    const std::string external = contentOf(run.file("external.bin"));
    ASSERT_EQ(external.size(), 32u * 1024 * 1024);
    // The 0x800 = 2048 written bytes must sit at 0x30000..0x307FF, and the next 0x800 bytes must
    // still read 0xFF after the erase.
    EXPECT_EQ(Bytes(external.begin() + 0x3'0000, external.begin() + 0x3'0800), data);
    EXPECT_EQ(external.substr(0x3'0800, 0x800), std::string(0x800, '\xFF'));
    EXPECT_EQ(contentOf(run.file("internal.bin")).size(), 512u * 1024);
    // The program removes its ready file on the way out.
    EXPECT_FALSE(fs::exists(run.file("ready")));

    const std::string log = contentOf(run.file("device.log"));
    char write[80];
    // The log shows the frame's CRC-32 as eight lowercase hex digits; the 80-byte buffer holds the
    // whole line.
    std::snprintf(write, sizeof write, "WRITE address=0x00030000 length=2048 crc32=%08x mode=diag replied", crc32(data));
    for (const std::string& expected : {std::string("INFO mode=application replied"), std::string("TEXT entry-text=matched-first"),
                                       std::string("TEXT entry-text=matched-second"), std::string("ERASE block=3 mode=diag replied"),
                                       std::string(write)}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << " in\n" << log;
    }
    // Eight lines, one per request: two INFO, two TEXT, ERASE, WRITE_START, WRITE and WRITE_END.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8) << log;
    run.expectTextsNowhere({run.file("device.log"), run.file("stdout"), run.file("stderr")});
}

// The first INFO is occurrence 0 of its kind, so INFO#0=code:0xFB changes the first byte of that
// reply only. The second INFO answers normally: 0xF9, mode byte 1 for the recovery start mode, and
// the --first-version text at bytes 36..39. --exit-after 1.5 must end the run with status 0,
// without a signal.
TEST(EmulatorProgram, TakesKnobsAndFaultsAndStopsByItself) {
    EmulatorProcess run;
    // "--link=" checks the name=value form in a real run.
    run.start({"--link=" + run.file("tty").string(), "--setting", run.file("diag-entry.conf").string(), "--mode",
               "recovery", "--fault", "INFO#0=code:0xFB", "--first-version", "0.85", "--exit-after", "1.5",
               "--ready-file", run.file("ready").string()});
    ASSERT_TRUE(run.waitForFile(run.file("ready"), 10s));
    PtyHost host(run.file("tty"));
    host.send(INFO);
    const Bytes first = host.receive(64);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first[0], 0xFB);
    host.send(INFO);
    const Bytes second = host.receive(64);
    ASSERT_EQ(second.size(), 64u);
    EXPECT_EQ(second[0], 0xF9);
    EXPECT_EQ(second[2], 1);
    EXPECT_EQ(std::string(second.begin() + 36, second.begin() + 40), "0.85");
    EXPECT_EQ(run.waitForExit(10s), 0);
}

TEST(EmulatorProgram, RefusesABadSettingWithoutQuotingIt) {
    EmulatorProcess run;
    // The second line holds 10 bytes instead of 16.
    std::ofstream(run.file("bad.conf")) << TEXTS.first << '\n' << "Diag!Entry\n";
    run.start({"--link", run.file("tty").string(), "--setting", run.file("bad.conf").string()});
    // Exit status 2 is expected for a refused setting, the same as for an unknown option below.
    EXPECT_EQ(run.waitForExit(10s), 2);
    // symlink_status also sees a dangling link, so this checks that no link was made at all.
    EXPECT_FALSE(fs::exists(fs::symlink_status(run.file("tty"))));
    EXPECT_NE(contentOf(run.file("stderr")).find("line 2"), std::string::npos);
    // The message names the line but must not quote its content.
    EXPECT_EQ(contentOf(run.file("stderr")).find("Diag!"), std::string::npos);
    run.expectTextsNowhere({run.file("stdout"), run.file("stderr")});
}

TEST(EmulatorProgram, ExplainsItselfAndRejectsUnknownOptions) {
    EmulatorProcess help;
    help.start({"--help"});
    // --help writes the usage text to standard output and exits 0 without the required options.
    EXPECT_EQ(help.waitForExit(10s), 0);
    EXPECT_NE(contentOf(help.file("stdout")).find("--fault RULE"), std::string::npos);

    EmulatorProcess wrong;
    wrong.start({"--link", "x", "--setting", "y", "--frobnicate"});
    EXPECT_EQ(wrong.waitForExit(10s), 2);
    EXPECT_NE(contentOf(wrong.file("stderr")).find("--frobnicate"), std::string::npos);
}

}  // namespace
}  // namespace velmor::emulator
