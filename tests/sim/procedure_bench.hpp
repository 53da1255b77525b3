// A whole procedure on the simulated bench: the link object of one program, a
// folder with its images, a healthy scripted device that tests can make
// misbehave, and views of what the device received and the caller saw.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim/device_scripts.hpp"
#include "tests/sim/progress_tables.hpp"
#include "tests/sim/sim_rig.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::sim {

// The `ordinal`-th journal entry `entry` (from 0) happens `at` this moment.
struct Moment {
    std::string entry;
    std::size_t ordinal;
    Micros at;
};

template <class Link>
struct ProcedureBench {
    SimRig rig;
    TempDir folder;
    HealthyDevice device;
    std::vector<std::string> arguments{"velmor_program", DEVICE_PATH};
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
        for (const auto& frame : rig.device.frames()) kinds.push_back(kindOf(frame.bytes));
        return kinds;
    }
    std::vector<Bytes> framesOf(FrameKind kind) const {
        std::vector<Bytes> frames;
        for (const auto& frame : rig.device.frames()) {
            if (kindOf(frame.bytes) == kind) frames.push_back(frame.bytes);
        }
        return frames;
    }
    // Records and blocks in the one order they happened in, even within one
    // virtual moment: a record as its line ("#P53*"), a block as its kind
    // ("WRITE_START").
    std::vector<std::string> journal() const {
        std::vector<std::pair<std::uint64_t, std::string>> entries;
        for (const auto& record : rig.output.records()) entries.emplace_back(record.order, lineOf(record));
        for (const auto& frame : rig.device.frames()) entries.emplace_back(frame.order, kindName(kindOf(frame.bytes)));
        std::sort(entries.begin(), entries.end());
        std::vector<std::string> texts;
        for (auto& entry : entries) texts.push_back(std::move(entry.second));
        return texts;
    }
    // When the `ordinal`-th journal entry with this text (from 0) happened;
    // -1 µs when there is none.
    Micros when(const std::string& text, std::size_t ordinal = 0) const {
        // A record's text never names a kind, so the one list that can hold it
        // is searched alone, in its own order.
        for (const auto& record : rig.output.records()) {
            if (lineOf(record) == text && ordinal-- == 0) return record.at;
        }
        for (const auto& frame : rig.device.frames()) {
            if (kindName(kindOf(frame.bytes)) == text && ordinal-- == 0) return frame.at;
        }
        return Micros{-1};
    }
    // When the `ordinal`-th block of a kind reached the device.
    Micros sentAt(FrameKind kind, std::size_t ordinal = 0) const { return when(kindName(kind), ordinal); }
    // When the first record with this line was written.
    Micros recordedAt(const std::string& line) const { return when(line); }

    // What happened to the ports besides the blocks sent, e.g. "Closed 5000 ms
    // 921600 Bd".
    std::vector<std::string> portLife() const {
        std::vector<std::string> life;
        for (const PortEvent& event : rig.ports.events()) {
            if (event.kind != PortEvent::Kind::Sent) life.push_back(describe(event));
        }
        return life;
    }

private:
    static std::string lineOf(const CapturedRecord& record) { return record.text.substr(0, record.text.find('\n')); }
};

// The kinds as text for failure messages, runs folded: "INFO TEXT x2 WRITE x224".
inline std::string describe(const std::vector<FrameKind>& kinds) {
    std::string text;
    for (std::size_t i = 0; i < kinds.size();) {
        std::size_t run = 1;
        while (i + run < kinds.size() && kinds[i + run] == kinds[i]) ++run;
        text += kindName(kinds[i]) + (run > 1 ? " x" + std::to_string(run) : "") + " ";
        i += run;
    }
    return text;
}

}  // namespace velmor::sim
