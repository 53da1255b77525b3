/*
 * Sorts the blocks a host sends into request kinds and builds the healthy scripted device's
 * answers. kindOf decides the kind, the responder counts blocks per kind, lets a misbehaviour
 * override the answer, and otherwise gives each kind its fixed reply after the configured delay.
 * InfoReply lays out the bytes of INFO answers.
 */
#include "tests/sim/device_scripts.hpp"

#include <map>
#include <memory>

namespace velmor::sim {

FrameKind kindOf(const Bytes& block) {
    // A printable second byte makes a block TEXT whatever its first byte, so {0x20, 0x41} is TEXT,
    // not ERASE; this test runs before the code switch.
    if (block.size() >= 2 && block[1] >= 0x20 && block[1] <= 0x7E) return FrameKind::Text;
    if (block.size() == 1) return FrameKind::Text;
    if (block.empty()) return FrameKind::Other;
    switch (block[0]) {
        case 0xF1: return FrameKind::Info;
        case 0xF3: return FrameKind::Update;
        case 0xF4: return FrameKind::Reset;
        case 0xA1: return FrameKind::WiFiOta;
        case 0x20: return FrameKind::Erase;
        case 0x30: return FrameKind::WriteStart;
        case 0x31: return FrameKind::Write;
        case 0x32: return FrameKind::WriteEnd;
        default: return FrameKind::Other;
    }
}

std::string kindName(FrameKind kind) {
    switch (kind) {
        case FrameKind::Info: return "INFO";
        case FrameKind::Update: return "UPDATE";
        case FrameKind::Reset: return "RESET";
        case FrameKind::WiFiOta: return "WIFI_OTA";
        case FrameKind::Erase: return "ERASE";
        case FrameKind::WriteStart: return "WRITE_START";
        case FrameKind::Write: return "WRITE";
        case FrameKind::WriteEnd: return "WRITE_END";
        case FrameKind::Text: return "TEXT";
        case FrameKind::Other: return "OTHER";
    }
    return "?";
}

Bytes InfoReply::bytes() const {
    // Zero-filled to size, and place clips at the end, so the size-3 reply from infoReply(2) holds
    // just the three header bytes and no version text.
    Bytes reply(size, 0x00);
    const auto place = [&reply](std::size_t offset, const Bytes& text) {
        for (std::size_t i = 0; i < text.size() && offset + i < reply.size(); ++i) reply[offset + i] = text[i];
    };
    place(0, {first, 0x3C, mode});
    if (firstText) place(36, {0x30, 0x2E, 0x39, 0x30});
    if (secondText) place(56, {0x31, 0x2E, 0x30, 0x30});
    return reply;
}

Misbehaviour reactionAt(FrameKind kind, std::size_t ordinal, Reaction reaction) {
    // Captures by value; a block matches only when both its kind and its per-kind ordinal equal
    // the given ones.
    return [=](const Bytes&, FrameKind seen, std::size_t n) -> std::optional<Reaction> {
        if (seen == kind && n == ordinal) return reaction;
        return std::nullopt;
    };
}

ScriptedDevice::Responder HealthyDevice::responder() const {
    // Shared so every copy of the returned responder counts on the same map; each call to
    // responder() starts fresh counts from 0.
    auto ordinals = std::make_shared<std::map<FrameKind, std::size_t>>();
    return [device = *this, ordinals](const Bytes& block, std::size_t) -> Reaction {
        const FrameKind kind = kindOf(block);
        // Counted before the misbehaviour hook, so an overridden block still uses up its ordinal.
        const std::size_t ordinal = (*ordinals)[kind]++;
        if (device.misbehaviour) {
            if (std::optional<Reaction> special = device.misbehaviour(block, kind, ordinal)) return *special;
        }
        const auto answer = [&](Bytes bytes) { return reply(std::move(bytes), device.replyDelay); };
        switch (kind) {
            case FrameKind::Info: {
                if (device.infoReplies.empty()) return silence();
                // Clamped to the last reply: with {A, NO_REPLY, B}, INFO 0 gets A, INFO 1 silence,
                // INFO 2 and later B.
                const Bytes& info = device.infoReplies[std::min(ordinal, device.infoReplies.size() - 1)];
                return info.empty() ? silence() : answer(info);
            }
            case FrameKind::Update: return answer({0xFB, 0x00});
            case FrameKind::WiFiOta: return answer({0xA9, 0x00});
            case FrameKind::Erase: return answer({0x28, 0x00});
            case FrameKind::WriteStart: return answer({0x38, 0x00});
            case FrameKind::Write: return answer({0x39, 0x00});
            case FrameKind::WriteEnd: return answer({0x3A, 0x00});
            case FrameKind::Reset:
            case FrameKind::Text:
            case FrameKind::Other: return silence();
        }
        return silence();
    };
}

}  // namespace velmor::sim

