// The few kernel facts about a serial line that the port objects need: which
// paths are serial terminals, the line settings, the exclusive hold on the
// device and the modem lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <termios.h>

namespace velmor::platform {

// The error of the system call that just failed.
std::error_code lastSystemError();

// Whether a resolved path names a serial terminal, told from its device number
// alone: opening a serial device raises DTR, which resets some hardware.
bool isSerialTerminal(const std::filesystem::path& device);

// The termios speed for a rate in bits per second; none for a rate the
// terminal interface has no constant for.
std::optional<speed_t> speedForRate(std::uint32_t rate);

// The line the device is spoken to on: raw, 8 data bits, no parity, 1 stop
// bit, no flow control of either kind, modem status ignored, receiver on and
// the modem lines dropped on the last close, at `speed`. The rest of `base`
// (the device's own settings) is kept.
termios linkLineSettings(termios base, speed_t speed);

// Holds the device against every other opener: flock keeps out other updaters
// even when they run as root (who may open a TIOCEXCL terminal anyway), and
// TIOCEXCL keeps out programs that take no lock.
std::error_code holdExclusively(int descriptor);
void releaseExclusiveHold(int descriptor);

// Switches RTS and DTR off. A terminal without modem lines (a pseudo-terminal)
// refuses the request, which is no failure: there is nothing to switch.
std::error_code switchModemLinesOff(int descriptor);

}  // namespace velmor::platform
