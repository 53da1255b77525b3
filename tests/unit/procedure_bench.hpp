// A whole procedure on the simulated bench: the link object of one program, a
// folder with its images, a healthy scripted device that tests can make
// misbehave, and views of what the device received and the caller saw.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/sim/device_scripts.hpp"
#include "tests/sim/sim_rig.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::test {

using sim::FrameKind;
using sim::Micros;
using sim::ms;

template <class Link>
struct ProcedureBench {
    sim::SimRig rig;
    sim::TempDir folder;
    sim::HealthyDevice device;
    std::vector<std::string> arguments{"velmor_program", sim::DEVICE_PATH};
    std::unique_ptr<Link> link;

    bool run() {
        rig.device.setResponder(device.responder());
        link = std::make_unique<Link>(rig.environment(arguments, folder.path()));
        return link->run();
    }

    std::vector<int> progress() const { return rig.output.progress(); }
    std::vector<std::string> lines() const { return rig.output.lines(); }

    std::vector<FrameKind> kinds() const {
        std::vector<FrameKind> kinds;
        for (const auto& frame : rig.device.frames()) kinds.push_back(sim::kindOf(frame.bytes));
        return kinds;
    }
    std::vector<Bytes> framesOf(FrameKind kind) const {
        std::vector<Bytes> frames;
        for (const auto& frame : rig.device.frames()) {
            if (sim::kindOf(frame.bytes) == kind) frames.push_back(frame.bytes);
        }
        return frames;
    }
    // When the `ordinal`-th block of a kind reached the device.
    Micros sentAt(FrameKind kind, std::size_t ordinal = 0) const {
        for (const auto& frame : rig.device.frames()) {
            if (sim::kindOf(frame.bytes) == kind && ordinal-- == 0) return frame.at;
        }
        return Micros{-1};
    }
    // When the first record with this text was written.
    Micros recordedAt(const std::string& line) const {
        const auto& records = rig.output.records();
        for (const auto& record : records) {
            if (record.text == line + "\n") return record.at;
        }
        return Micros{-1};
    }
};

// The kinds as text for failure messages, runs folded: "INFO TEXT x2 WRITE x224".
inline std::string describe(const std::vector<FrameKind>& kinds) {
    std::string text;
    for (std::size_t i = 0; i < kinds.size();) {
        std::size_t run = 1;
        while (i + run < kinds.size() && kinds[i + run] == kinds[i]) ++run;
        text += sim::kindName(kinds[i]) + (run > 1 ? " x" + std::to_string(run) : "") + " ";
        i += run;
    }
    return text;
}

inline std::vector<int> range(int first, int last) {
    std::vector<int> values;
    for (int value = first; value <= last; ++value) values.push_back(value);
    return values;
}

inline std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace velmor::test
