#include <gtest/gtest.h>

#include "flash/main_firmware_plan.hpp"
#include "tests/e2e/e2e_bench.hpp"
#include "tests/e2e/programs.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::e2e {
namespace {

using namespace std::chrono_literals;
using emulator::Mode;

constexpr std::uint32_t APPLICATION_BASE = 0x08010000;
constexpr std::size_t IMAGE_SIZE = 458752;
// The fixed waits and least polls of a whole run on the normal road.
constexpr auto NORMAL_ROAD_FLOOR = 28460ms;

std::vector<int> expectedRecords() {
    std::vector<int> records;
    for (int value = 1; value <= 54; ++value) records.push_back(value);
    records.push_back(55);
    for (std::size_t j = 0; j < 224; ++j) records.push_back(main_plan::writeProgress(j, 224));
    for (const int value : {98, 99, 100}) records.push_back(value);
    return records;
}

struct MainBench : E2eBench {
    Bytes image = sim::patternedImage(IMAGE_SIZE, 1234);
    explicit MainBench(emulator::DeviceConfig config = deviceConfig()) : E2eBench(MAIN_PROGRAM, std::move(config)) {
        installation.write("main-1.44.bin", image);
    }
};

TEST(MainProgram, WritesTheImageByteExactIntoTheApplicationRegion) {
    MainBench bench;
    const Bytes bootBefore = bench.device.internalFlash(0x08000000, 0x10000);
    const ProgramResult result = bench.run(120s);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.progress(), expectedRecords());
    EXPECT_EQ(bench.device.internalFlash(APPLICATION_BASE, IMAGE_SIZE), bench.image);
    EXPECT_EQ(bench.device.internalFlash(0x08000000, 0x10000), bootBefore) << "BOOT and IFIM are not touched";
    EXPECT_EQ(bench.device.mode(), Mode::RecoveryLoader);

    std::vector<std::string> expected{"INFO", "TEXT", "TEXT", "INFO", "UPDATE", "RESET", "INFO",
                                      "INFO", "ERASE", "ERASE", "ERASE", "ERASE", "WRITE_START"};
    expected.insert(expected.end(), 224, "WRITE");
    expected.push_back("WRITE_END");
    EXPECT_EQ(bench.received(), expected);
    EXPECT_EQ(bench.device.counters().refusals, 0u);

    EXPECT_GE(result.elapsed, NORMAL_ROAD_FLOOR);
    EXPECT_LT(result.elapsed, NORMAL_ROAD_FLOOR + 20s);
}

TEST(MainProgram, FindsTheDeviceAgainWhenItReturnsUnderItsPathAfterReset) {
    emulator::DeviceConfig config = deviceConfig();
    config.disappearOnReset = emulator::ResetDisappearance{20ms, 3000ms};
    MainBench bench(std::move(config));
    const ProgramResult result = bench.run(120s);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.progress(), expectedRecords());
    EXPECT_EQ(bench.device.internalFlash(APPLICATION_BASE, IMAGE_SIZE), bench.image);
}

TEST(MainProgram, GoesStraightToTheWriterWhenTheDeviceRunsItsRecoveryLoader) {
    MainBench bench(deviceConfig(Mode::RecoveryLoader));
    const ProgramResult result = bench.run(120s);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.progress(), expectedRecords());
    EXPECT_EQ(bench.device.internalFlash(APPLICATION_BASE, IMAGE_SIZE), bench.image);
    const auto received = bench.received();
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(received.begin(), received.begin() + 3),
              (std::vector<std::string>{"INFO", "INFO", "ERASE"}));
}

TEST(MainProgram, AFrameTheDeviceRefusesEndsTheRunAtItsRecordWithStatus0) {
    emulator::DeviceConfig config = deviceConfig(Mode::RecoveryLoader);
    config.faults.push_back(emulator::parseFaultRule("WRITE#10=code:0x00"));
    MainBench bench(std::move(config));
    const ProgramResult result = bench.run(120s);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.progress().back(), main_plan::writeProgress(9, 224));
    EXPECT_EQ(bench.device.requests(emulator::RequestKind::Write).size(), 11u) << "nothing after the refused frame";
    EXPECT_TRUE(bench.device.requests(emulator::RequestKind::WriteEnd).empty());
}

}  // namespace
}  // namespace velmor::e2e
