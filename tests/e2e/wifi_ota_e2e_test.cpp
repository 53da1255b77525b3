/*
 * Runs the Wi-Fi OTA program against the emulated device from several starting situations and
 * checks the record lines it prints, the exact order of requests and texts the device received,
 * how many WIFI_OTA requests the device accepted, and the run time. Each WiFiOtaRoad pairs a
 * device configuration with these expectations. wifiOtaRoads builds the list, and
 * INSTANTIATE_TEST_SUITE_P runs one test per entry, named by its name field. A separate test adds
 * a fault rule on the WIFI_OTA request and expects the program to stop after record #P7*.
 */
#include <gtest/gtest.h>

#include "tests/e2e/e2e_bench.hpp"
#include "tests/e2e/programs.hpp"

namespace velmor::e2e {
namespace {

using namespace std::chrono_literals;
using emulator::Mode;

// Starts from the bench's default configuration for the start mode and sets only the two version
// strings that DeviceModel::infoReply places in the INFO reply, so each case steers the program
// through the versions it reports.
emulator::DeviceConfig withVersions(Mode start, const char* first, const char* second) {
    emulator::DeviceConfig config = deviceConfig(start);
    config.info.firstVersion = first;
    config.info.secondVersion = second;
    return config;
}

struct WiFiOtaRoad {
    const char* name;
    emulator::DeviceConfig config;
    // Expected record lines, as recordLines extracts them from the result. They are empty for the
    // closed-output case, where nothing can reach standard output.
    std::vector<std::string> lines;
    std::vector<std::string> received;  // every request and text, in order
    std::size_t wifiOta;                // requests the device accepted
    // Started with standard output closed: the serial line must not become
    // descriptor 1, or the records would go down it.
    bool outputClosed = false;
};

// GoogleTest calls this to print a failing parameter, so a failure shows the road's name instead
// of the struct's raw bytes.
void PrintTo(const WiFiOtaRoad& road, std::ostream* out) { *out << road.name; }

std::vector<WiFiOtaRoad> wifiOtaRoads() {
    const std::vector<std::string> applicationRecords{"#P3*", "#A1*", "#P4*", "#P5*", "#P6*", "#A1*", "#P7*", "#P8*"};
    // From the application with first version 0.85, the expected exchange is INFO, both entry
    // texts, INFO again and then WIFI_OTA. The 0.90 case expects the same exchange without the
    // WIFI_OTA.
    const std::vector<std::string> updateFromApplication{"INFO", "TEXT", "TEXT", "INFO", "WIFI_OTA"};
    return {
        {"ApplicationWithoutVersion090", withVersions(Mode::Application, "0.85", "1.00"), applicationRecords,
         updateFromApplication, 1},
        {"ApplicationWithVersion090", withVersions(Mode::Application, "0.90", "0.99"), applicationRecords,
         {"INFO", "TEXT", "TEXT", "INFO"}, 0},
        {"AlreadyInTheDiagnosticMode", withVersions(Mode::Diag, "0.85", "0.99"),
         {"#P3*", "#P4*", "#P6*", "#P7*", "#P8*"}, {"INFO", "INFO", "WIFI_OTA"}, 1},
        {"InTheRecoveryLoader", withVersions(Mode::RecoveryLoader, "0.85", "0.99"), {"#P3*", "#P4*", "#P5*"},
         {"INFO"}, 0},
        {"StandardOutputClosedAtStart", withVersions(Mode::Application, "0.85", "1.00"), {}, updateFromApplication,
         1, true},
    };
}

class WiFiOtaProgramRun : public ::testing::TestWithParam<WiFiOtaRoad> {};

TEST_P(WiFiOtaProgramRun, TakesTheRoadTheDeviceCallsFor) {
    const WiFiOtaRoad& road = GetParam();
    E2eBench bench(WIFI_OTA_PROGRAM, road.config);
    RunOptions options;
    options.timeout = 60s;
    options.standardOutputClosed = road.outputClosed;
    const ProgramResult result = bench.run(options);

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(recordLines(result), road.lines);
    // Only whole requests and the entry texts reached the device: no record,
    // no stray byte.
    EXPECT_EQ(bench.received(), road.received);
    EXPECT_EQ(bench.device.counters().droppedBytes, 0u);
    EXPECT_EQ(bench.device.counters().wifiOta, road.wifiOta);
    // The 60 s timeout only guards against a hang; a normal run must finish in under 20 s.
    EXPECT_LT(result.elapsed, 20s);
}

INSTANTIATE_TEST_SUITE_P(DeviceRoads, WiFiOtaProgramRun, ::testing::ValuesIn(wifiOtaRoads()),
                         [](const ::testing::TestParamInfo<WiFiOtaRoad>& road) { return std::string(road.param.name); });

// The fault rule changes the reply code of the WIFI_OTA request. The program must still exit 0,
// print no #P8*, and take at least 4.5 s.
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
