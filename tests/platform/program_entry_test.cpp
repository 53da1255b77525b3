// The program entry on the real platform layer, in process: what a procedure
// that throws leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "link/serial_communication.hpp"
#include "platform/program_entry.hpp"
#include "tests/emulator/pty_endpoint.hpp"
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
    EXPECT_TRUE(emulator::sameSettings(device.lineSettings(), own)) << "the device's own settings are back";
    EXPECT_EQ(device.exclusiveFlag(), false) << "nobody holds the line any more";
}

}  // namespace
}  // namespace velmor
