// The few kernel facts about a serial line that the port objects need: which
// paths are serial terminals, the line settings, the exclusive hold on the
// device, the modem lines, and writing and draining within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <termios.h>

#include "link/platform_interfaces.hpp"

namespace velmor::platform {

// A send that gets no byte accepted for this long has met a device that
// stopped reading: a 2,058-byte flash frame needs 22 ms at 921,600 baud, so
// seconds without a single byte taken is no slow line but a dead one. The
// limit is on time without progress; a slow line that keeps moving may take
// as long as it needs.
inline constexpr std::chrono::milliseconds SEND_STALL_LIMIT{3000};

// What a close allows on top of the time the queued bytes need at the line's
// rate before it discards them: a USB bridge holds bytes beyond the kernel's
// count and sends them in its own time.
inline constexpr std::chrono::milliseconds DRAIN_MARGIN{250};

// How often a close looks whether the output has left.
inline constexpr std::chrono::milliseconds DRAIN_POLL{5};

// The error of the system call that just failed.
std::error_code lastSystemError();

// Whether a resolved path names a serial line, told from its device number and
// sysfs alone, never by opening it: opening a serial device raises DTR, which
// resets some hardware. A line counts when it is a pseudo-terminal slave
// (emulated devices, bridges) or a tty with a bus device behind it that is not
// a legacy UART port without a chip. The caller's terminal, the console, the
// pseudo-terminal multiplexer and the virtual consoles do not count.
// `sysfs` is where sysfs is mounted.
bool isSerialTerminal(const std::filesystem::path& device, const std::filesystem::path& sysfs = "/sys");

// The termios speed for a rate in bits per second; none for a rate the
// terminal interface has no constant for.
std::optional<speed_t> speedForRate(std::uint32_t rate);

// The line the device is spoken to on: raw, 8 data bits, no parity, 1 stop
// bit, no flow control of either kind, modem status ignored, receiver on and
// the modem lines dropped on the last close, at `speed`. A BREAK on the line is
// ignored rather than read as a 0x00 byte, and no parity check runs. The rest
// of `base` (the device's own settings) is kept.
termios linkLineSettings(termios base, speed_t speed);

// Takes the lock that keeps other updaters out; flock holds even against root.
std::error_code lockLine(int descriptor);
void unlockLine(int descriptor);
// Whether another program holds the terminal with TIOCEXCL. Root opens such a
// terminal anyway, so the flag must be read rather than relied on.
std::error_code checkNotHeldExclusively(int descriptor);

// A request on a terminal's modem lines, made as ioctl(descriptor, request,
// &lines) makes it: 0, or -1 with errno set. The ports take it as a function,
// so that what they ask of the modem lines can be seen on a terminal that has
// none.
using ModemLineRequest = std::function<int(int descriptor, unsigned long request, int lines)>;
// The kernel's own.
int requestModemLines(int descriptor, unsigned long request, int lines);

// Switches RTS and DTR off (TIOCMBIC). A terminal without modem lines (a
// pseudo-terminal) refuses the request with ENOTTY or EINVAL, which is no
// failure: there is nothing to switch.
std::error_code switchModemLinesOff(int descriptor, const ModemLineRequest& request = requestModemLines);

// Writes the whole block to a non-blocking descriptor, waiting for room as
// long as the line keeps taking bytes; ETIMEDOUT once `stallLimit` passed
// without a single byte taken.
std::error_code writeAll(int descriptor, ByteView block, std::chrono::milliseconds stallLimit);

// How long the output still queued may take to leave: its bits at the line's
// rate (10 a byte: start, 8 data, stop) plus DRAIN_MARGIN.
std::chrono::milliseconds drainAllowance(std::size_t queuedBytes, std::uint32_t rate);

// Waits until `queuedBytes` reports nothing left (or cannot tell), but at most
// the allowance for what was queued at the start. Whether the output left.
bool waitForOutputToLeave(const std::function<std::optional<std::size_t>()>& queuedBytes, std::uint32_t rate);

// The bytes the terminal still has to send; none when it cannot tell.
std::optional<std::size_t> queuedOutput(int descriptor);

}  // namespace velmor::platform
