// A device on virtual time whose every answer the test chooses. Each block the
// host writes is recorded with its virtual time and its place in the bench's
// count (see Stamp), and handed to the responder, which says what the device
// sends back (in pieces, after chosen delays), or that it falls silent, or that
// it disappears and perhaps comes back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/simulated_ports.hpp"

namespace velmor::sim {

struct Piece {
    Micros delay;  // after the block that provoked it arrived
    Bytes bytes;
};

struct Reaction {
    std::vector<Piece> pieces;
    // The device disappears this long after the block, and plugs in again
    // under the same path after `replugAfter` (measured from the block too).
    std::optional<Micros> unplugAfter;
    std::optional<Micros> replugAfter;
};

// Building blocks for responders.
Reaction silence();
Reaction reply(Bytes bytes, Micros delay = Micros{1000});
Reaction replyInPieces(std::vector<Piece> pieces);

struct ReceivedFrame {
    Micros at;
    std::uint64_t order;  // see Stamp
    Bytes bytes;
};

class ScriptedDevice final : public SimDevice {
public:
    using Responder = std::function<Reaction(const Bytes& block, std::size_t index)>;

    // Plugs itself into `path` at once.
    ScriptedDevice(SimPortLibrary& library, std::string path, Responder responder = {});

    void setResponder(Responder responder) { responder_ = std::move(responder); }
    void received(ByteView block) override;

    // Unsolicited behaviour at chosen virtual moments.
    void sendAt(Micros when, Bytes bytes);
    void unplugAt(Micros when);
    void plugAt(Micros when);

    const std::string& path() const { return path_; }
    const std::vector<ReceivedFrame>& frames() const { return frames_; }

private:
    SimPortLibrary& library_;
    std::string path_;
    Responder responder_;
    std::vector<ReceivedFrame> frames_;
};

}  // namespace velmor::sim
