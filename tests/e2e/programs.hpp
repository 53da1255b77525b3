// Where the build put the four programs.
#pragma once

namespace velmor::e2e {
inline constexpr const char* MAIN_PROGRAM = VELMOR_MAIN_BINARY;
inline constexpr const char* CONTENTS_PROGRAM = VELMOR_CONTENTS_BINARY;
inline constexpr const char* WIFI_OTA_PROGRAM = VELMOR_WIFI_1_BINARY;
inline constexpr const char* WIFI_RESET_PROGRAM = VELMOR_WIFI_2_BINARY;
}  // namespace velmor::e2e
