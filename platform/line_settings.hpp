// The termios settings of the device's line: the rates the terminal interface
// knows, and the raw 8N1 line every program speaks to the device on.
#pragma once

#include <cstdint>
#include <optional>
#include <termios.h>

namespace velmor::platform {

// The termios speed for a rate in bits per second; none for a rate the
// terminal interface has no constant for.
std::optional<speed_t> speedForRate(std::uint32_t rate);

// The line the device is spoken to on: raw, 8 data bits, no parity, 1 stop
// bit, no flow control of either kind, modem status ignored, receiver on and
// the modem lines dropped on the last close, at `speed`. A BREAK on the line is
// ignored rather than read as a 0x00 byte, and no parity check runs. The rest
// of `base` (the device's own settings) is kept.
termios linkLineSettings(termios base, speed_t speed);

}  // namespace velmor::platform
