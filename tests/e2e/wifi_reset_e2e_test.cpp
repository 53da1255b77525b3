/*
 * Runs the Wi-Fi reset program against the emulated device. With the device's path, it must send
 * exactly one RESET with no parameters, print nothing, and leave the device's baud rate as it
 * found it. With any unusable argument list, it must exit 0, print nothing, leave a regular file
 * unchanged and never reach the device. Both tests expect the run to take between 1.5 and 6
 * seconds, because the program's waits happen either way.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/e2e_bench.hpp"
#include "tests/e2e/programs.hpp"

namespace velmor::e2e {
namespace {

using namespace std::chrono_literals;

TEST(WiFiResetProgram, SendsOnlyResetThenClosesThePortPrintingNothing) {
    E2eBench bench(WIFI_RESET_PROGRAM, deviceConfig());
    // Read before the run, so the comparison afterwards shows the program restored the port's
    // speed.
    const unsigned long speedBefore = bench.device.baudRate();
    const ProgramResult result = bench.run(30s);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(bench.received(), std::vector<std::string>{"RESET"});
    const auto resets = bench.device.requests(emulator::RequestKind::Reset);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_TRUE(resets[0].parameters.empty()) << "exactly [0xF4, 0x00]";
    EXPECT_EQ(bench.device.counters().droppedBytes, 0u);
    // The RESET went out a second after the port opened, at 921,600 baud; the
    // device's own settings were put back when the port closed.
    const auto& log = bench.device.log();
    // Measures from the device's start to its first logged entry. Any earlier byte would also show
    // up in received(), which must hold the RESET alone.
    EXPECT_GE(log[0].at - bench.device.startedAt(), 1s);
    EXPECT_EQ(bench.device.baudRate(), speedBefore);
    EXPECT_GE(result.elapsed, 1500ms);
    EXPECT_LT(result.elapsed, 6s);
}

TEST(WiFiResetProgram, WithoutOneSerialDevicePathSendsAndWritesNothing) {
    E2eBench bench(WIFI_RESET_PROGRAM, deviceConfig());
    const std::string decoy = "do not touch\n";
    // The file's content and modification time are checked after every case. A program that opened
    // the file for writing would change at least one of them.
    const auto regular = bench.installation.write("regular-file", decoy);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"no argument", {}},
        {"two arguments", {bench.device.path().string(), bench.device.path().string()}},
        {"a regular file", {regular.string()}},
        {"a missing path", {(bench.installation.folder() / "ttyNOTHING").string()}},
        {"/dev/null", {"/dev/null"}},
        {"a folder", {bench.installation.folder().string()}},
    };
    for (const auto& c : cases) {
        const auto modifiedBefore = std::filesystem::last_write_time(regular);
        // Calls runProgram directly so each case passes its own argument list to the installed
        // program.
        const ProgramResult result = runProgram(bench.installation.program(), c.arguments, 30s);
        EXPECT_EQ(result.exitStatus, 0) << c.name;
        EXPECT_EQ(result.output, "") << c.name;
        EXPECT_GE(result.elapsed, 1500ms) << c.name << ": the waits run even without a port";
        EXPECT_LT(result.elapsed, 6s) << c.name;
        std::ifstream in(regular);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), decoy) << c.name;
        EXPECT_EQ(std::filesystem::last_write_time(regular), modifiedBefore) << c.name;
    }
    // Checked once after all cases: none of them, including the one naming the device path twice,
    // left a single entry in the device log.
    EXPECT_TRUE(bench.device.log().empty());
}

}  // namespace
}  // namespace velmor::e2e
