// The device's side of the wire: request and response codes, frame rules,
// protocol modes, refusal reasons and the flash geometry. Written from the byte
// layouts alone, apart from the host's frame code, so that a mistake in one
// cannot hide behind the same mistake in the other.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "link/platform_interfaces.hpp"

namespace velmor::emulator {

// The model's time: since the start of a run, in microseconds, so that virtual
// time can be followed exactly and real time finely enough.
using Micros = std::chrono::microseconds;

enum class RequestKind : std::uint8_t {
    Erase, WriteStart, Write, WriteEnd, Verify, WifiNormal, WifiOta, Info, Update, Reset, Null
};
inline constexpr std::size_t REQUEST_KIND_COUNT = 11;
inline constexpr std::array<RequestKind, REQUEST_KIND_COUNT> ALL_REQUEST_KINDS{
    RequestKind::Erase,      RequestKind::WriteStart, RequestKind::Write, RequestKind::WriteEnd,
    RequestKind::Verify,     RequestKind::WifiNormal, RequestKind::WifiOta, RequestKind::Info,
    RequestKind::Update,     RequestKind::Reset,      RequestKind::Null};

Byte requestCode(RequestKind kind);
Byte responseCode(RequestKind kind);
std::optional<RequestKind> kindOfRequestCode(Byte code);
// "ERASE", "WRITE_START", ...; parsing ignores case.
std::string_view kindName(RequestKind kind);
std::optional<RequestKind> kindFromName(std::string_view name);
// Whether `length` is a parameter length a frame of this kind can have.
bool acceptsParameterLength(RequestKind kind, Byte length);

// Text bytes (the entry sequence) are all printable; a frame's length byte never is.
constexpr bool isPrintable(Byte byte) { return byte >= 0x20 && byte <= 0x7E; }

// The protocol mode; its value is the mode byte of the INFO reply.
enum class Mode : std::uint8_t { Application = 0, RecoveryLoader = 1, Diag = 2 };
std::string_view modeName(Mode mode);  // "application", "recovery", "diag"
std::optional<Mode> modeFromName(std::string_view name);

// The second byte of a refusal [0x00, reason]: why the device said no.
enum class Refusal : Byte {
    WrongMode = 0x01,    // not in this mode
    NoSession = 0x02,    // WRITE or WRITE_END without WRITE_START
    BadLength = 0x03,    // WRITE whose length is not 2,048
    OutOfRange = 0x04,   // sector, block or address range outside the flash the mode allows
    NotErased = 0x05,    // WRITE onto bytes that are not 0xFF
    Unsupported = 0x06,  // a request this device does not serve (VERIFY)
};
std::string_view refusalName(Refusal refusal);

// Internal flash: 512 KiB at 0x08000000; sectors 0-3 hold the recovery loader,
// sectors 4-7 are the application (APPL) region.
inline constexpr std::uint32_t INTERNAL_BASE = 0x0800'0000;
inline constexpr std::uint32_t INTERNAL_SIZE = 512 * 1024;
inline constexpr std::uint32_t APPL_BEGIN = 0x0801'0000;
inline constexpr std::uint32_t APPL_END = INTERNAL_BASE + INTERNAL_SIZE;
inline constexpr unsigned INTERNAL_SECTOR_COUNT = 8;
struct Sector {
    std::uint32_t address;
    std::uint32_t size;
};
std::optional<Sector> internalSector(unsigned number);

// External flash: 32 MiB from address 0, erased in 512 blocks of 64 KiB.
inline constexpr std::uint32_t EXTERNAL_SIZE = 32 * 1024 * 1024;
inline constexpr std::uint32_t BLOCK_SIZE = 64 * 1024;
inline constexpr unsigned BLOCK_COUNT = 512;

// Every WRITE carries exactly this many data bytes.
inline constexpr std::uint32_t WRITE_CHUNK = 2048;

// CRC-32 (IEEE), as the logs show written data: a short checksum, never the data.
std::uint32_t crc32(ByteView bytes, std::uint32_t previous = 0);

}  // namespace velmor::emulator
