// Everything a link object takes from its surroundings, handed over at
// construction: the serial-port library, the event loop, where records go, the
// process's arguments, the setting and where the shipped files lie.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "link/entry_sequence.hpp"
#include "link/platform_interfaces.hpp"
#include "link/records.hpp"

namespace velmor {

struct LinkEnvironment {
    PortLibrary& ports;
    EventLoop& loop;
    RecordOutput& output;
    // The process's argument list, starting with the name the program ran under.
    std::vector<std::string> arguments;
    // Absent in the program that never sends it.
    std::optional<EntrySequence> entrySequence;
    // The folder the program was started from, where its image files lie.
    std::filesystem::path resourceDirectory;
};

}  // namespace velmor
