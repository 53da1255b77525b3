// The command line of velmor_device_emulator.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/emulator/device_model.hpp"

namespace velmor::emulator {

struct EmulatorOptions {
    bool help = false;
    std::filesystem::path link;     // the stable path to create
    std::filesystem::path setting;  // diag-entry.conf
    std::filesystem::path logFile;
    std::filesystem::path dumpInternal;
    std::filesystem::path dumpExternal;
    std::filesystem::path readyFile;
    std::optional<Micros> exitAfter;
    DeviceConfig config;  // everything but the entry texts, which come from `setting`
};

// Parses the arguments after the program name. Throws std::invalid_argument
// with a message fit for the user.
EmulatorOptions parseEmulatorOptions(const std::vector<std::string>& arguments);
std::string emulatorUsage();

}  // namespace velmor::emulator
