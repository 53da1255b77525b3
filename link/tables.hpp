// Fixed tables of the device protocol and the device's flash layout.
//
// Every code is looked up by name at the moment it is used (a frame is built
// or a reply byte compared); nothing caches a code. The lookups are constexpr,
// so a misspelt name fails the build instead of failing on a device.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace velmor {

// One command of the protocol: its request code ("REQ") and the response code
// ("RES") the device answers with.
struct CommandEntry {
    std::string_view name;
    std::int64_t REQ;
    std::int64_t RES;
};

inline constexpr std::array<CommandEntry, 11> COMMANDS{{
    {"ERASE", 0x20, 0x28},
    {"WRITE_START", 0x30, 0x38},
    {"WRITE", 0x31, 0x39},
    {"WRITE_END", 0x32, 0x3A},
    {"VERIFY", 0x40, 0x48},
    {"WIFI_NORMAL", 0xA0, 0xA8},
    {"WIFI_OTA", 0xA1, 0xA9},
    {"INFO", 0xF1, 0xF9},
    {"UPDATE", 0xF3, 0xFB},
    {"RESET", 0xF4, 0xFC},
    {"NULL", 0xFF, 0x00},
}};

// Code lookup: the code stored under `key` ("REQ" or "RES") for `command`,
// as the one byte that goes on the wire.
constexpr std::uint8_t commandCode(std::string_view command, std::string_view key) {
    for (const CommandEntry& entry : COMMANDS) {
        if (entry.name != command) continue;
        if (key == "REQ") return static_cast<std::uint8_t>(entry.REQ);
        if (key == "RES") return static_cast<std::uint8_t>(entry.RES);
        throw std::out_of_range("code key must be REQ or RES");
    }
    throw std::out_of_range("no such command");
}

constexpr std::uint8_t requestCode(std::string_view command) { return commandCode(command, "REQ"); }
constexpr std::uint8_t responseCode(std::string_view command) { return commandCode(command, "RES"); }

struct ProtocolModeEntry {
    std::string_view name;
    std::int64_t value;
};

inline constexpr std::array<ProtocolModeEntry, 3> PROTOCOL_MODE{{
    {"UNKNOWN", 0},
    {"RECOVERY_LOADER", 1},
    {"DIAG", 2},
}};

constexpr std::int64_t protocolMode(std::string_view name) {
    for (const ProtocolModeEntry& entry : PROTOCOL_MODE) {
        if (entry.name == name) return entry.value;
    }
    throw std::out_of_range("no such protocol mode");
}

// The device's two flash memories. The internal flash holds three regions that
// follow one another without a gap: BOOT, IFIM and APPL (the main firmware).
namespace flash {
inline constexpr std::uint32_t INTERNAL_FLASH_BASE_ADDRESS = 0x08000000;
inline constexpr std::uint32_t INTERNAL_FLASH_SIZE = 0x00080000;
inline constexpr std::uint32_t INTERNAL_FLASH_BOOT_BASE_ADDRESS = 0x08000000;
inline constexpr std::uint32_t INTERNAL_FLASH_BOOT_SIZE = 0x00008000;
inline constexpr std::uint32_t INTERNAL_FLASH_IFIM_BASE_ADDRESS = 0x08008000;
inline constexpr std::uint32_t INTERNAL_FLASH_IFIM_SIZE = 0x00008000;
inline constexpr std::uint32_t INTERNAL_FLASH_APPL_BASE_ADDRESS = 0x08010000;
inline constexpr std::uint32_t INTERNAL_FLASH_APPL_SIZE = 0x00070000;
inline constexpr std::uint32_t EXTERNAL_FLASH_BASE_ADDRESS = 0x90000000;
inline constexpr std::uint32_t EXTERNAL_FLASH_SIZE = 0x02000000;
}  // namespace flash

namespace table_checks {
constexpr bool responseIsRequestPlusEight() {
    for (const CommandEntry& entry : COMMANDS) {
        if (entry.REQ < 0 || entry.REQ > 0xFF || entry.RES < 0 || entry.RES > 0xFF) return false;
        if (entry.name == "NULL") continue;
        if (entry.RES != entry.REQ + 8) return false;
    }
    return true;
}
static_assert(responseIsRequestPlusEight(), "every response code but NULL's is its request code plus 8");
static_assert(requestCode("NULL") == 0xFF && responseCode("NULL") == 0x00);
static_assert(protocolMode("UNKNOWN") == 0 && protocolMode("RECOVERY_LOADER") == 1 && protocolMode("DIAG") == 2);

using namespace flash;
static_assert(INTERNAL_FLASH_BOOT_BASE_ADDRESS == INTERNAL_FLASH_BASE_ADDRESS);
static_assert(INTERNAL_FLASH_BOOT_BASE_ADDRESS + INTERNAL_FLASH_BOOT_SIZE == INTERNAL_FLASH_IFIM_BASE_ADDRESS);
static_assert(INTERNAL_FLASH_IFIM_BASE_ADDRESS + INTERNAL_FLASH_IFIM_SIZE == INTERNAL_FLASH_APPL_BASE_ADDRESS);
static_assert(INTERNAL_FLASH_APPL_BASE_ADDRESS + INTERNAL_FLASH_APPL_SIZE ==
              INTERNAL_FLASH_BASE_ADDRESS + INTERNAL_FLASH_SIZE);
}  // namespace table_checks

}  // namespace velmor
