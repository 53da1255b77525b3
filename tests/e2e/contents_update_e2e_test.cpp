#include <gtest/gtest.h>

#include "tests/e2e/e2e_bench.hpp"
#include "tests/e2e/programs.hpp"
#include "tests/sim/progress_tables.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::e2e {
namespace {

using namespace std::chrono_literals;
using emulator::Mode;

constexpr std::uint32_t FLASH_SIZE = 32u * 1024 * 1024;
constexpr std::size_t IMAGE_SIZE = 3u * 1024 * 1024;
// The fixed waits and one poll per exchange of a whole run.
constexpr auto FLOOR = 182980ms;
// A whole run must end within twice its floor; the test gives up on it two
// minutes after that, killing the program and removing its folder, well
// before CTest's limit for the suite (900 s) would end the test itself.
constexpr auto WHOLE_RUN_LIMIT = std::chrono::ceil<std::chrono::seconds>(FLOOR * 2) + 120s;

struct ContentsBench : E2eBench {
    Bytes image = sim::patternedImage(IMAGE_SIZE, 99);
    explicit ContentsBench(emulator::DeviceConfig config) : E2eBench(CONTENTS_PROGRAM, std::move(config)) {
        installation.write("contents-1.0.0.2.bin", image);
    }

    void expectImagePaddedInExternalFlash() {
        EXPECT_EQ(device.externalFlash(0, static_cast<std::uint32_t>(IMAGE_SIZE)), image);
        const Bytes padding = device.externalFlash(static_cast<std::uint32_t>(IMAGE_SIZE),
                                                   FLASH_SIZE - static_cast<std::uint32_t>(IMAGE_SIZE));
        EXPECT_TRUE(std::all_of(padding.begin(), padding.end(), [](Byte byte) { return byte == 0xFF; }))
            << "the rest of the flash is written as 0xFF";
    }
};

// --- whole runs, one per way the device behaves at RESET ----------------------------

struct ContentsRoad {
    const char* name;
    emulator::DeviceConfig config;
};

void PrintTo(const ContentsRoad& road, std::ostream* out) { *out << road.name; }

std::vector<ContentsRoad> contentsRoads() {
    emulator::DeviceConfig vanishing = deviceConfig(Mode::Diag);
    // Back under its path during the program's pause, before the port reopens.
    vanishing.disappearOnReset = emulator::ResetDisappearance{20ms, 4000ms};
    return {{"Normal", deviceConfig()}, {"VanishingAtResetAndBack", std::move(vanishing)}};
}

class ContentsProgramRun : public ::testing::TestWithParam<ContentsRoad> {};

TEST_P(ContentsProgramRun, WritesTheImagePaddedWith0xFFOverTheWholeExternalFlash) {
    ContentsBench bench(GetParam().config);
    const ProgramResult result = bench.run(WHOLE_RUN_LIMIT);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.progress(), sim::contentsRecords());
    bench.expectImagePaddedInExternalFlash();
    EXPECT_EQ(bench.device.requests(emulator::RequestKind::Erase).size(), 512u);
    EXPECT_EQ(bench.device.requests(emulator::RequestKind::Write).size(), 16384u);
    EXPECT_EQ(bench.device.counters().refusals, 0u);
    EXPECT_EQ(bench.device.counters().resets, 1u);
    EXPECT_GE(result.elapsed, FLOOR);
    EXPECT_LT(result.elapsed, FLOOR * 2);
}

INSTANTIATE_TEST_SUITE_P(DeviceRoads, ContentsProgramRun, ::testing::ValuesIn(contentsRoads()),
                         [](const ::testing::TestParamInfo<ContentsRoad>& road) { return std::string(road.param.name); });

// --- a device that does not come back ------------------------------------------------

TEST(ContentsProgram, ADeviceThatIsNotBackInTimeEndsTheRunAfterRecord2) {
    emulator::DeviceConfig config = deviceConfig();
    config.disappearOnReset = emulator::ResetDisappearance{20ms, std::nullopt};
    ContentsBench bench(std::move(config));
    const ProgramResult result = bench.run(120s);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.progress(), (std::vector<int>{1, 2}));
    EXPECT_GE(result.elapsed, 12500ms);
}

}  // namespace
}  // namespace velmor::e2e
