// Writing to the device's line and letting the last bytes leave, each within
// a time limit: a device that stops reading must never hold a program up for
// good.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>

#include "link/platform_interfaces.hpp"

namespace velmor::platform {

// A send that gets no byte accepted for this long has met a device that
// stopped reading: a 2,058-byte flash frame needs 22 ms at 921,600 baud, so
// seconds without a single byte taken is no slow line but a dead one. The
// limit is on time without progress; a slow line that keeps moving may take
// as long as it needs.
inline constexpr std::chrono::milliseconds SEND_STALL_LIMIT{3000};

// What a close allows on top of the time the queued bytes need at the line's
// rate. It only caps the wait for the kernel's output queue to empty (a late
// start, a process kept off its core): a close whose queue is empty goes on at
// once. Bytes a USB bridge holds beyond the kernel's count are not seen, so
// they are not waited for either.
inline constexpr std::chrono::milliseconds DRAIN_MARGIN{250};

// How often a close looks whether the output has left.
inline constexpr std::chrono::milliseconds DRAIN_POLL{5};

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
