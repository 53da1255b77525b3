/*
 * Records each block the host writes with a stamp from the bench-wide count, then asks the
 * responder what to do. Its reaction becomes loop events that deliver bytes to the path or unplug
 * and replug the device there.
 */
#include "tests/sim/scripted_device.hpp"

namespace velmor::sim {

Reaction silence() { return Reaction{}; }

Reaction reply(Bytes bytes, Micros delay) {
    Reaction reaction;
    reaction.pieces.push_back(Piece{delay, std::move(bytes)});
    return reaction;
}

Reaction replyInPieces(std::vector<Piece> pieces) {
    Reaction reaction;
    reaction.pieces = std::move(pieces);
    return reaction;
}

ScriptedDevice::ScriptedDevice(SimPortLibrary& library, std::string path, Responder responder)
    : library_(library), path_(std::move(path)), responder_(std::move(responder)) {
    library_.plug(path_, *this);
}

void ScriptedDevice::received(ByteView block) {
    const Stamp stamp = library_.loop().stamp();
    // The frame is stored before the responder runs, so the index passed to it is zero-based: 0
    // for the first block.
    frames_.push_back(ReceivedFrame{stamp.at, stamp.order, Bytes(block.begin(), block.end())});
    if (!responder_) return;
    Reaction reaction = responder_(frames_.back().bytes, frames_.size() - 1);
    // Each piece's delay counts from this block, not from the previous piece. The library drops
    // the bytes if the port is no longer open when they are due.
    for (Piece& piece : reaction.pieces) {
        library_.loop().after(piece.delay,
                              [this, bytes = std::move(piece.bytes)]() mutable { library_.deliver(path_, std::move(bytes)); });
    }
    if (reaction.unplugAfter) unplugAt(library_.loop().now() + *reaction.unplugAfter);
    if (reaction.replugAfter) plugAt(library_.loop().now() + *reaction.replugAfter);
}

void ScriptedDevice::sendAt(Micros when, Bytes bytes) {
    // A moment already past runs at once in the next wait; the captured device must outlive the
    // event.
    library_.loop().at(when, [this, bytes = std::move(bytes)]() mutable { library_.deliver(path_, std::move(bytes)); });
}

void ScriptedDevice::unplugAt(Micros when) {
    library_.loop().at(when, [this] { library_.unplug(path_); });
}

void ScriptedDevice::plugAt(Micros when) {
    library_.loop().at(when, [this] { library_.plug(path_, *this); });
}

}  // namespace velmor::sim
