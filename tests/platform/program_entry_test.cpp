// The program entry on the real platform layer, in process: what a procedure
// that throws leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <fcntl.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/program_entry.hpp"
#include "link/serial_communication.hpp"
#include "tests/emulator/pty_endpoint.hpp"
#include "tests/platform/platform_test_support.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor {
namespace {

// Opens the port, as every procedure does first, then fails the way a
// procedure out of memory would.
class ThrowingProcedure final : public SerialCommunication {
public:
    using SerialCommunication::SerialCommunication;
    bool run() override {
        startProcedure(std::nullopt);
        throw std::bad_alloc();
    }
};

// Standard error, caught in a file while `action` runs.
template <typename Action>
std::string standardErrorOf(const std::filesystem::path& file, Action&& action) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int capture = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(capture, STDERR_FILENO);
    ::close(capture);
    action();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProgramEntry, AProcedureThatThrowsEndsWithOneLineItsPortGivenBackAndStatus0) {
    sim::TempDir folder;
    emulator::PtyEndpoint device(folder.path() / "device");
    const termios own = device.lineSettings();
    std::string program = "velmor_update_test";
    std::string path = device.path().string();
    char* argv[] = {program.data(), path.data(), nullptr};

    int status = -1;
    const std::string errors = standardErrorOf(folder.path() / "stderr", [&] {
        status = platform::runProgram<ThrowingProcedure>(2, argv, platform::SettingUse::NotRead);
    });

    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "velmor_update_test: stopped: std::bad_alloc\n");
    const termios after = device.lineSettings();
    EXPECT_EQ(emulator::termiosSpeed(after), emulator::termiosSpeed(own)) << "the device's own settings are back";
    EXPECT_EQ(after.c_lflag, own.c_lflag);
    EXPECT_EQ(after.c_cflag, own.c_cflag);
    const int probe = ::open(device.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0) << "nobody holds the line any more";
    int exclusive = 1;
    EXPECT_EQ(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(probe);
}

}  // namespace
}  // namespace velmor
