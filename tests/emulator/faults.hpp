// Injected faults: rules that change how the device answers chosen requests, or
// make it misbehave at a chosen moment. One text syntax serves the command line
// and the C++ API:
//
//   RULE    := TARGET "=" ACTION
//   TARGET  := KIND "#" N        the N-th request of that kind, counting from 0
//            | KIND "#*"         every request of that kind
//            | "@" MS            at MS milliseconds after the start (stray, disappear)
//   KIND    := ERASE | WRITE_START | WRITE | WRITE_END | VERIFY | WIFI_NORMAL
//            | WIFI_OTA | INFO | UPDATE | RESET | NULL        (any case)
//   ACTION  := silent            no answer
//            | code:BYTE         answer with this first byte instead
//            | single            answer with the first byte alone
//            | late:MS           answer MS milliseconds after the request
//            | pieces:N[:GAP]    answer in N pieces, GAP ms apart (default 15)
//            | stray:BYTES       send these bytes before the answer (or at "@MS")
//            | disappear[:MS]    vanish at once without answering; come back
//                                after MS ms, or never without MS
//   BYTE    := 0xNN | decimal;   BYTES := BYTE ("," BYTE)*
//
// e.g. WRITE#5=silent  ERASE#0=late:2500  RESET#0=disappear:3000
//      INFO#1=code:0xFB  WRITE#*=pieces:3  @1500=stray:0x55,0xAA
//
// A fault changes only the answer: the request itself is carried out as usual.
// Several rules may hit the same request; they apply in the order given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/emulator/wire.hpp"

namespace velmor::emulator {

enum class FaultAction { Silent, Code, Single, Late, Pieces, Stray, Disappear };

inline constexpr Micros DEFAULT_PIECE_GAP{15'000};

struct FaultRule {
    // Target: a kind with an occurrence (none = every one), or a moment.
    std::optional<RequestKind> kind;
    std::optional<std::size_t> occurrence;
    std::optional<Micros> at;

    FaultAction action = FaultAction::Silent;
    Byte code = 0;                  // Code
    Micros delay{0};                // Late: the answer's delay
    unsigned pieces = 1;            // Pieces
    Micros gap = DEFAULT_PIECE_GAP; // Pieces
    Bytes bytes;                    // Stray
    std::optional<Micros> backAfter;  // Disappear: none = never back

    bool matches(RequestKind requestKind, std::size_t requestOccurrence) const;
};

// Throws std::invalid_argument naming what is wrong with the rule.
FaultRule parseFaultRule(std::string_view text);
// The rule in the syntax above; parsing it gives the rule back.
std::string toString(const FaultRule& rule);
// The action part alone, for logs ("late:2500").
std::string actionText(const FaultRule& rule);

}  // namespace velmor::emulator
