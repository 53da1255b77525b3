// Process-wide set-up the programs need on Linux.
#pragma once

#include <filesystem>
#include <optional>

namespace velmor::platform {

// A caller that goes away must never stop a procedure half-way: SIGPIPE is
// ignored, so a record written to a closed pipe fails quietly. Standard input,
// output and error are made to exist, so that the serial device can never be
// given descriptor 1 and receive records meant for the caller. SIGINT, SIGTERM
// and SIGHUP give the serial lines back before they end the process.
void prepareProcess();

// The folder of the running executable, found from its own path; nothing when
// the system cannot tell (never the working directory instead).
std::optional<std::filesystem::path> executableDirectory();

}  // namespace velmor::platform
