// Time as the tests count it: microseconds, the finest step the rig's clock
// and the device model take, written in whole milliseconds where a test means
// milliseconds.
#pragma once

#include <chrono>

namespace velmor::sim {

using Micros = std::chrono::microseconds;

constexpr Micros ms(long long count) { return std::chrono::duration_cast<Micros>(std::chrono::milliseconds(count)); }

}  // namespace velmor::sim
