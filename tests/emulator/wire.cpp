/*
 * Maps each request kind to its request code, response code and name through one table indexed by
 * the enum's value, and answers the reverse lookups by scanning that same table. Alongside it are
 * the rule for parameter lengths per kind, the names of modes and refusals, the internal flash's
 * sector map and a table-driven CRC-32 that can be continued across calls.
 */
#include "tests/emulator/wire.hpp"

#include <algorithm>
#include <cctype>

namespace velmor::emulator {
namespace {

struct KindRow {
    RequestKind kind;
    Byte request;
    Byte response;
    std::string_view name;
};

// Rows must stay in the enum's declaration order, because row() indexes by the enum value rather
// than searching.
constexpr std::array<KindRow, REQUEST_KIND_COUNT> KIND_TABLE{{
    {RequestKind::Erase, 0x20, 0x28, "ERASE"},
    {RequestKind::WriteStart, 0x30, 0x38, "WRITE_START"},
    {RequestKind::Write, 0x31, 0x39, "WRITE"},
    {RequestKind::WriteEnd, 0x32, 0x3A, "WRITE_END"},
    {RequestKind::Verify, 0x40, 0x48, "VERIFY"},
    {RequestKind::WifiNormal, 0xA0, 0xA8, "WIFI_NORMAL"},
    {RequestKind::WifiOta, 0xA1, 0xA9, "WIFI_OTA"},
    {RequestKind::Info, 0xF1, 0xF9, "INFO"},
    {RequestKind::Update, 0xF3, 0xFB, "UPDATE"},
    {RequestKind::Reset, 0xF4, 0xFC, "RESET"},
    {RequestKind::Null, 0xFF, 0x00, "NULL"},
}};

// Constant-time lookup that relies on KIND_TABLE's order matching RequestKind.
const KindRow& row(RequestKind kind) { return KIND_TABLE[static_cast<std::size_t>(kind)]; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // Sizes are compared first so std::equal never reads past b; the unsigned char cast keeps
    // toupper's argument in its defined range for bytes above 0x7F.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t value = n;
        // Bitwise reflected CRC-32 step with the IEEE polynomial, run eight times so table[n]
        // holds the remainder for the byte n.
        for (int bit = 0; bit < 8; ++bit) value = (value & 1U) ? 0xEDB8'8320U ^ (value >> 1) : value >> 1;
        table[n] = value;
    }
    return table;
}

}  // namespace

Byte requestCode(RequestKind kind) { return row(kind).request; }
Byte responseCode(RequestKind kind) { return row(kind).response; }
std::string_view kindName(RequestKind kind) { return row(kind).name; }

// Linear scan over the table; the first row whose request code matches wins, and a byte no row
// uses gives nullopt.
std::optional<RequestKind> kindOfRequestCode(Byte code) {
    for (const KindRow& entry : KIND_TABLE) {
        if (entry.request == code) return entry.kind;
    }
    return std::nullopt;
}

std::optional<RequestKind> kindFromName(std::string_view name) {
    for (const KindRow& entry : KIND_TABLE) {
        if (equalIgnoringCase(entry.name, name)) return entry.kind;
    }
    return std::nullopt;
}

// Only Erase, Write and Verify allow a length other than zero; e.g. Write with 8 is accepted, with
// 7 refused, and Info with anything but 0 refused.
bool acceptsParameterLength(RequestKind kind, Byte length) {
    switch (kind) {
        case RequestKind::Erase: return length == 1 || length == 2;  // sector or block form
        case RequestKind::Write: return length == 8;                 // address and length
        case RequestKind::Verify: return length == 0 || length == 8;
        default: return length == 0;
    }
}

std::string_view modeName(Mode mode) {
    switch (mode) {
        case Mode::Application: return "application";
        case Mode::RecoveryLoader: return "recovery";
        case Mode::Diag: return "diag";
    }
    // Reached only for a value outside the three enumerators, such as a mode byte cast from the
    // wire.
    return "?";
}

std::optional<Mode> modeFromName(std::string_view name) {
    for (Mode mode : {Mode::Application, Mode::RecoveryLoader, Mode::Diag}) {
        if (equalIgnoringCase(modeName(mode), name)) return mode;
    }
    return std::nullopt;
}

std::string_view refusalName(Refusal refusal) {
    switch (refusal) {
        case Refusal::WrongMode: return "wrong-mode";
        case Refusal::NoSession: return "no-session";
        case Refusal::BadLength: return "bad-length";
        case Refusal::OutOfRange: return "out-of-range";
        case Refusal::NotErased: return "not-erased";
        case Refusal::Unsupported: return "unsupported";
    }
    return "?";
}

std::optional<Sector> internalSector(unsigned number) {
    static constexpr std::array<Sector, INTERNAL_SECTOR_COUNT> sectors{{
        {0x0800'0000, 16 * 1024},  {0x0800'4000, 16 * 1024},  {0x0800'8000, 16 * 1024},  {0x0800'C000, 16 * 1024},
        {0x0801'0000, 64 * 1024},  {0x0802'0000, 128 * 1024}, {0x0804'0000, 128 * 1024}, {0x0806'0000, 128 * 1024},
    }};
    // Numbers 8 and up give nullopt; e.g. 4 gives 0x0801'0000 with 64 KiB, where APPL_BEGIN
    // starts.
    if (number >= sectors.size()) return std::nullopt;
    return sectors[number];
}

std::uint32_t crc32(ByteView bytes, std::uint32_t previous) {
    static const std::array<std::uint32_t, 256> table = makeCrcTable();
    // Inverting on entry and exit lets a checksum be continued: crc32(b, crc32(a)) equals the CRC
    // of a followed by b, and the default previous of 0 starts the register at all ones.
    std::uint32_t value = ~previous;
    for (Byte byte : bytes) value = table[(value ^ byte) & 0xFFU] ^ (value >> 8);
    return ~value;
}

}  // namespace velmor::emulator
