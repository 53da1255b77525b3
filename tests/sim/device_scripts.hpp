// Responders for the scripted device: a healthy device that answers every
// request as the real one does, with a hook to make chosen requests misbehave,
// and the INFO replies the tests hand it. Codes, offsets and version texts are
// written out as literal bytes here, apart from the production tables, so that
// a wrong byte in one cannot hide behind the other.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/scripted_device.hpp"

namespace velmor::sim {

enum class FrameKind { Info, Update, Reset, WiFiOta, Erase, WriteStart, Write, WriteEnd, Text, Other };

FrameKind kindOf(const Bytes& block);
std::string kindName(FrameKind kind);

// An INFO reply: the response code, a byte the programs do not read, the mode,
// then zeros, with either version text in its place when asked for: "0.90" in
// bytes 36 to 39, "1.00" in bytes 56 to 59. A text is cut where the reply ends.
struct InfoReply {
    std::size_t size = 64;
    Byte first = 0xF9;
    Byte mode = 2;
    bool firstText = false;
    bool secondText = false;

    Bytes bytes() const;
};
// The shortest reply that reports a mode: [0xF9, any, mode].
inline Bytes infoReply(Byte mode) { return InfoReply{.size = 3, .mode = mode}.bytes(); }
// The device does not answer that INFO request.
inline const Bytes NO_REPLY{};

// Overrides the healthy answer to the `ordinal`-th block of its kind (from 0);
// nothing keeps the healthy answer.
using Misbehaviour = std::function<std::optional<Reaction>(const Bytes& block, FrameKind kind, std::size_t ordinal)>;

// The `ordinal`-th block of `kind` (from 0) gets `reaction` (silence, a wrong
// or late reply, ...); every other block its healthy answer.
Misbehaviour reactionAt(FrameKind kind, std::size_t ordinal, Reaction reaction);

struct HealthyDevice {
    // The replies to the INFO requests in turn; the last one repeats. An empty
    // reply means the device stays silent.
    std::vector<Bytes> infoReplies{infoReply(2)};
    Micros replyDelay{1000};
    Misbehaviour misbehaviour;

    ScriptedDevice::Responder responder() const;
};

}  // namespace velmor::sim
