// Responders for the scripted device: a healthy device that answers every
// request as the real one does, with a hook to make chosen requests misbehave.
// Codes are written out as literal bytes here, apart from the production
// tables, so that a wrong code in one cannot hide behind the other.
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

// Overrides the healthy answer to the `ordinal`-th block of its kind (from 0);
// nothing keeps the healthy answer.
using Misbehaviour = std::function<std::optional<Reaction>(const Bytes& block, FrameKind kind, std::size_t ordinal)>;

struct HealthyDevice {
    // The replies to the INFO requests in turn; the last one repeats. An empty
    // reply means the device stays silent.
    std::vector<Bytes> infoReplies{Bytes{0xF9, 0x00, 0x02}};
    Micros replyDelay{1000};
    Misbehaviour misbehaviour;

    ScriptedDevice::Responder responder() const;
};

// INFO replies.
inline Bytes infoReply(Byte mode) { return Bytes{0xF9, 0x00, mode}; }
inline const Bytes NO_REPLY{};

}  // namespace velmor::sim
