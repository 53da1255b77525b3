// Process-wide set-up the programs need on Linux.
#pragma once

#include <filesystem>
#include <optional>

namespace velmor::platform {

// A caller that goes away must never stop a procedure half-way: SIGPIPE is
// ignored, so a record written to a closed pipe fails quietly. Standard input,
// output and error that are closed are opened on /dev/null where it can be
// opened (the line itself never takes their numbers either). Every other
// signal that ends the process gives the serial lines back first.
void prepareProcess();

// The folder of the running executable, found from its own path; nothing when
// the system cannot tell (never the working directory instead).
std::optional<std::filesystem::path> executableDirectory();

}  // namespace velmor::platform
