// What the programs read of the device's INFO reply besides its first byte and
// mode byte: two version texts at fixed offsets.
#pragma once

#include <array>
#include <cstddef>

#include "link/platform_interfaces.hpp"

namespace velmor {

struct VersionText {
    std::size_t offset;
    std::array<Byte, 4> text;
};

// "0.90" in bytes 36 to 39, and "1.00" in bytes 56 to 59.
inline constexpr VersionText FIRST_VERSION_TEXT{36, {0x30, 0x2E, 0x39, 0x30}};
inline constexpr VersionText SECOND_VERSION_TEXT{56, {0x31, 0x2E, 0x30, 0x30}};

// A text that would lie wholly or partly beyond the end of the reply is absent.
constexpr bool carriesVersionText(ByteView reply, const VersionText& version) {
    if (reply.size() < version.offset + version.text.size()) return false;
    for (std::size_t i = 0; i < version.text.size(); ++i) {
        if (reply[version.offset + i] != version.text[i]) return false;
    }
    return true;
}

}  // namespace velmor
