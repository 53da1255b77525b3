// One real program installed in a folder of its own, with the test setting,
// and an emulated device on a pseudo-terminal under a stable path in that
// folder. Timing checks here are tolerant: a run never ends before the sum of
// its waits, but a loaded machine may stretch it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/program_run.hpp"
#include "tests/emulator/emulated_device.hpp"
#include "tests/sim/device_config.hpp"

namespace velmor::e2e {

inline emulator::DeviceConfig deviceConfig(emulator::Mode start = emulator::Mode::Application) {
    return sim::testDeviceConfig(start);
}

struct E2eBench {
    Installation installation;
    emulator::EmulatedDevice device;

    // The device's terminal starts with `initialSettings` when given.
    E2eBench(const char* program, emulator::DeviceConfig config, std::optional<termios> initialSettings = std::nullopt)
        : installation(program), device(installation.folder() / "ttyVELMOR0", std::move(config), initialSettings) {
        installation.writeSetting();
        device.start();
    }

    ProgramResult run(std::chrono::seconds timeout) {
        return runProgram(installation.program(), {device.path().string()}, timeout);
    }
    ProgramResult run(const RunOptions& options) {
        return runProgram(installation.program(), {device.path().string()}, options);
    }

    // The requests the device took, as "KIND" words (texts as "TEXT"); with
    // `after`, only those whose last byte came later than that moment.
    std::vector<std::string> received(std::optional<Clock::time_point> after = std::nullopt) const {
        std::vector<std::string> kinds;
        for (const auto& stamped : device.log()) {
            if (after && stamped.at <= *after) continue;
            const emulator::LogEntry& entry = stamped.entry;
            if (entry.type == emulator::EntryType::Text) kinds.push_back("TEXT");
            if (entry.type == emulator::EntryType::Dropped) kinds.push_back("DROPPED");
            if (entry.type == emulator::EntryType::Request) kinds.push_back(describe(entry).substr(0, describe(entry).find(' ')));
        }
        return kinds;
    }
};

// Every line of standard output, in order, without its line feed.
inline std::vector<std::string> recordLines(const ProgramResult& result) {
    std::vector<std::string> lines;
    for (const OutputLine& line : result.lines) lines.push_back(line.text);
    return lines;
}

}  // namespace velmor::e2e
