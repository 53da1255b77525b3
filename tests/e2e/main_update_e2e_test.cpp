#include <gtest/gtest.h>

#include "tests/e2e/e2e_bench.hpp"
#include "tests/e2e/programs.hpp"
#include "tests/sim/progress_tables.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::e2e {
namespace {

using namespace std::chrono_literals;
using emulator::Mode;

constexpr std::uint32_t APPLICATION_BASE = 0x08010000;
constexpr std::size_t IMAGE_SIZE = 458752;
// The fixed waits and least polls of a whole run: settle, probe and pause,
// then the entry, UPDATE, RESET and the 8 s restart (13.5 s in all) or the
// recovery loader's records 3 to 9 (3.9 s in all); then the writer's INFO,
// four sector erases with their pauses and records, one 10 ms poll for
// WRITE_START, each WRITE and WRITE_END, and the final pause.
constexpr auto NORMAL_ROAD_FLOOR = 28460ms;
constexpr auto RECOVERY_ROAD_FLOOR = 18860ms;
// The first record comes at the start; a caller must see it then, not when
// the program ends.
constexpr auto FIRST_RECORD_AHEAD_OF_THE_END = 10s;

// What the device takes from the writer on: the INFO that checks the mode,
// four sector erases, the write session.
std::vector<std::string> writerRequests() {
    std::vector<std::string> requests{"INFO", "ERASE", "ERASE", "ERASE", "ERASE", "WRITE_START"};
    requests.insert(requests.end(), 224, "WRITE");
    requests.push_back("WRITE_END");
    return requests;
}

std::vector<std::string> received(std::vector<std::string> before) {
    const std::vector<std::string> writer = writerRequests();
    before.insert(before.end(), writer.begin(), writer.end());
    return before;
}

struct MainBench : E2eBench {
    Bytes image = sim::patternedImage(IMAGE_SIZE, 1234);
    explicit MainBench(emulator::DeviceConfig config = deviceConfig()) : E2eBench(MAIN_PROGRAM, std::move(config)) {
        installation.write("main-1.44.bin", image);
    }
};

// --- whole runs, one per road the device sends the program on ----------------------

struct MainRoad {
    const char* name;
    emulator::DeviceConfig config;
    std::vector<std::string> received;  // every request and text, in order
    std::chrono::milliseconds floor;
};

void PrintTo(const MainRoad& road, std::ostream* out) { *out << road.name; }

emulator::DeviceConfig vanishingAtReset() {
    emulator::DeviceConfig config = deviceConfig();
    config.disappearOnReset = emulator::ResetDisappearance{20ms, 3000ms};
    return config;
}

std::vector<MainRoad> mainRoads() {
    const std::vector<std::string> normalRoad{"INFO", "TEXT", "TEXT", "INFO", "UPDATE", "RESET", "INFO"};
    return {
        {"Normal", deviceConfig(), received(normalRoad), NORMAL_ROAD_FLOOR},
        // The device re-enumerates after RESET and is back under its path well
        // before the program reopens the port.
        {"VanishingAtResetAndBack", vanishingAtReset(), received(normalRoad), NORMAL_ROAD_FLOOR},
        // The device runs its recovery loader already: straight to the writer.
        {"InItsRecoveryLoader", deviceConfig(Mode::RecoveryLoader), received({"INFO"}), RECOVERY_ROAD_FLOOR},
    };
}

class MainProgramRun : public ::testing::TestWithParam<MainRoad> {};

TEST_P(MainProgramRun, WritesTheImageByteExactIntoTheApplicationRegion) {
    const MainRoad& road = GetParam();
    MainBench bench(road.config);
    const Bytes bootBefore = bench.device.internalFlash(0x08000000, 0x10000);
    const ProgramResult result = bench.run(120s);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.progress(), sim::mainRecords());
    EXPECT_EQ(bench.device.internalFlash(APPLICATION_BASE, IMAGE_SIZE), bench.image);
    EXPECT_EQ(bench.device.internalFlash(0x08000000, 0x10000), bootBefore) << "BOOT and IFIM are not touched";
    EXPECT_EQ(bench.device.mode(), Mode::RecoveryLoader);
    EXPECT_EQ(bench.received(), road.received);
    EXPECT_EQ(bench.device.counters().refusals, 0u);

    EXPECT_GE(result.elapsed, road.floor);
    EXPECT_LT(result.elapsed, road.floor + 20s);
    // Standard output is not held back: records reach the caller as they are written.
    ASSERT_FALSE(result.lines.empty());
    EXPECT_GE(result.elapsed - result.lines.front().at, FIRST_RECORD_AHEAD_OF_THE_END)
        << "the first record came " << seconds(result.lines.front().at) << " s into a run of "
        << seconds(result.elapsed) << " s";
}

INSTANTIATE_TEST_SUITE_P(DeviceRoads, MainProgramRun, ::testing::ValuesIn(mainRoads()),
                         [](const ::testing::TestParamInfo<MainRoad>& road) { return std::string(road.param.name); });

// --- a run that fails --------------------------------------------------------------------

TEST(MainProgram, AFrameTheDeviceRefusesEndsTheRunAtItsRecordWithStatus0) {
    emulator::DeviceConfig config = deviceConfig(Mode::RecoveryLoader);
    config.faults.push_back(emulator::parseFaultRule("WRITE#10=code:0x00"));
    MainBench bench(std::move(config));
    const ProgramResult result = bench.run(120s);

    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_FALSE(result.progress().empty());
    EXPECT_EQ(result.progress().back(), sim::mainWriteRecords()[9]);
    EXPECT_EQ(bench.device.requests(emulator::RequestKind::Write).size(), 11u) << "nothing after the refused frame";
    EXPECT_TRUE(bench.device.requests(emulator::RequestKind::WriteEnd).empty());
}

}  // namespace
}  // namespace velmor::e2e
