// The device model's configuration the procedure and end-to-end tests start
// from: a healthy device that knows the tests' entry sequence and holds old
// firmware and old contents, so a block that was not erased and rewritten
// cannot pass for one that was.
#pragma once

#include "tests/emulator/device_model.hpp"
#include "tests/sim/sim_rig.hpp"

namespace velmor::sim {

inline emulator::DeviceConfig testDeviceConfig(emulator::Mode start = emulator::Mode::Application) {
    emulator::DeviceConfig config;
    config.entryTexts = {TEST_ENTRY_SEQUENCE.first, TEST_ENTRY_SEQUENCE.second};
    config.startMode = start;
    config.internalContent = emulator::OldContent::Random;
    config.externalContent = emulator::OldContent::Random;
    return config;
}

}  // namespace velmor::sim
