// One simulated bench: a virtual clock, the simulated serial-port library, a
// scripted device plugged in at a fixed path, and captured standard output.
// Link objects under test are built on it with `environment()`.
#pragma once

#include <string>
#include <vector>

#include "link/link_environment.hpp"
#include "tests/sim/captured_records.hpp"
#include "tests/sim/scripted_device.hpp"
#include "tests/sim/simulated_ports.hpp"
#include "tests/sim/virtual_event_loop.hpp"

namespace velmor::sim {

inline constexpr const char* DEVICE_PATH = "/dev/ttyVELMOR0";
// A test value of the setting; the real one is supplied beside the programs.
inline const EntrySequence TEST_ENTRY_SEQUENCE{"Qz", "k3Y-entry/Seq:42"};

struct SimRig {
    VirtualEventLoop loop;
    SimPortLibrary ports{loop};
    CapturedRecords output{loop};
    ScriptedDevice device{ports, DEVICE_PATH};

    LinkEnvironment environment(std::vector<std::string> arguments = {"velmor_test", DEVICE_PATH},
                                std::filesystem::path resourceDirectory = {}) {
        return LinkEnvironment{ports, loop, output, std::move(arguments), TEST_ENTRY_SEQUENCE,
                               std::move(resourceDirectory)};
    }

    // Frames the device received, without their times.
    std::vector<Bytes> frames() const {
        std::vector<Bytes> blocks;
        for (const ReceivedFrame& frame : device.frames()) blocks.push_back(frame.bytes);
        return blocks;
    }
};

inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace velmor::sim
