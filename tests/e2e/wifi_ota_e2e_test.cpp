#include <gtest/gtest.h>

#include "tests/e2e/e2e_bench.hpp"
#include "tests/e2e/programs.hpp"

namespace velmor::e2e {
namespace {

using namespace std::chrono_literals;
using emulator::Mode;

emulator::DeviceConfig withVersions(Mode start, const char* first, const char* second) {
    emulator::DeviceConfig config = deviceConfig(start);
    config.info.firstVersion = first;
    config.info.secondVersion = second;
    return config;
}

TEST(WiFiOtaProgram, TakesTheRoadTheDeviceCallsFor) {
    const struct {
        const char* name;
        emulator::DeviceConfig config;
        std::vector<std::string> lines;
        std::vector<std::string> received;
        std::size_t wifiOta;  // requests the device accepted
    } cases[] = {
        {"application firmware without version 0.90", withVersions(Mode::Application, "0.85", "1.00"),
         {"#P3*", "#A1*", "#P4*", "#P5*", "#P6*", "#A1*", "#P7*", "#P8*"},
         {"INFO", "TEXT", "TEXT", "INFO", "WIFI_OTA"},
         1},
        {"application firmware with version 0.90", withVersions(Mode::Application, "0.90", "0.99"),
         {"#P3*", "#A1*", "#P4*", "#P5*", "#P6*", "#A1*", "#P7*", "#P8*"},
         {"INFO", "TEXT", "TEXT", "INFO"},
         0},
        {"already in the diagnostic mode", withVersions(Mode::Diag, "0.85", "0.99"),
         {"#P3*", "#P4*", "#P6*", "#P7*", "#P8*"},
         {"INFO", "INFO", "WIFI_OTA"},
         1},
        {"in the recovery loader", withVersions(Mode::RecoveryLoader, "0.85", "0.99"),
         {"#P3*", "#P4*", "#P5*"},
         {"INFO"},
         0},
    };
    for (const auto& c : cases) {
        E2eBench bench(WIFI_OTA_PROGRAM, c.config);
        const ProgramResult result = bench.run(60s);
        EXPECT_EQ(result.exitStatus, 0) << c.name;
        EXPECT_EQ(recordLines(result), c.lines) << c.name;
        EXPECT_EQ(bench.received(), c.received) << c.name;
        EXPECT_EQ(bench.device.counters().wifiOta, c.wifiOta) << c.name;
        EXPECT_LT(result.elapsed, 20s) << c.name;
    }
}

TEST(WiFiOtaProgram, ARefusedRequestEndsAfterRecord7) {
    emulator::DeviceConfig config = withVersions(Mode::Diag, "0.85", "0.99");
    config.faults.push_back(emulator::parseFaultRule("WIFI_OTA#0=code:0xA8"));
    E2eBench bench(WIFI_OTA_PROGRAM, config);
    const ProgramResult result = bench.run(60s);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(recordLines(result), (std::vector<std::string>{"#P3*", "#P4*", "#P6*", "#P7*"}));
    EXPECT_GE(result.elapsed, 4500ms);
}

}  // namespace
}  // namespace velmor::e2e
