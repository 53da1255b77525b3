// Test helpers for the device model: requests written out as literal bytes,
// and a bench that feeds a model on a clock of its own.
#pragma once

#include <string_view>
#include <vector>

#include "tests/emulator/device_model.hpp"
#include "tests/sim/micros.hpp"

namespace velmor::emulator::test {

// The tests' own entry texts; the real ones are a setting beside the programs.
inline const EntryTexts TEXTS{"#v", "Diag!Entry-0815x"};

using sim::ms;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline const Bytes INFO{0xF1, 0x00};
inline const Bytes UPDATE{0xF3, 0x00};
inline const Bytes RESET{0xF4, 0x00};
inline const Bytes WIFI_OTA{0xA1, 0x00};
inline const Bytes WIFI_NORMAL{0xA0, 0x00};
inline const Bytes WRITE_START{0x30, 0x00};
inline const Bytes WRITE_END{0x32, 0x00};
inline const Bytes VERIFY{0x40, 0x00};
inline const Bytes NULL_REQUEST{0xFF, 0x00};

inline Bytes eraseSector(Byte sector) { return Bytes{0x20, 0x01, sector}; }
inline Bytes eraseBlock(unsigned block) {
    return Bytes{0x20, 0x02, static_cast<Byte>(block & 0xFF), static_cast<Byte>(block >> 8)};
}

// 2,048 bytes that are neither all 0xFF nor all alike.
inline Bytes chunk(Byte seed) {
    Bytes data(2048);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<Byte>(i * 7 + seed);
    return data;
}

// [0x31, 0x08, address LE, length LE, data]; `length` is what the header
// announces, `data` what follows it.
inline Bytes writeFrame(std::uint32_t address, const Bytes& data, std::uint32_t length = 2048) {
    Bytes frame{0x31, 0x08};
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<Byte>(address >> shift));
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<Byte>(length >> shift));
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

inline DeviceConfig healthyConfig(Mode start = Mode::Application) {
    DeviceConfig config;
    config.entryTexts = TEXTS;
    config.startMode = start;
    return config;
}

// Everything the actions send, in order, whatever their delays.
inline Bytes sentBytes(const std::vector<Action>& actions) {
    Bytes bytes;
    for (const Action& action : actions) {
        if (action.kind == Action::Kind::Send) bytes.insert(bytes.end(), action.bytes.begin(), action.bytes.end());
    }
    return bytes;
}

struct Bench {
    DeviceModel model;
    Micros now{0};

    explicit Bench(DeviceConfig config = healthyConfig()) : model(std::move(config)) {}

    // Bytes arrive `after` the previous ones.
    std::vector<Action> feed(const Bytes& bytes, Micros after = ms(1)) {
        now += after;
        return model.receive(bytes, now);
    }
    // What the device sends back for one request.
    Bytes exchange(const Bytes& request) { return sentBytes(feed(request)); }
    // Lets time pass without bytes.
    std::vector<Action> settle(Micros after = ms(200)) {
        now += after;
        return model.advanceTo(now);
    }
    void sendEntryTexts() {
        feed(bytesOf(TEXTS.first));
        feed(bytesOf(TEXTS.second), ms(500));
        settle();
    }
    std::vector<TextMatch> textMatches() const {
        std::vector<TextMatch> matches;
        for (const LogEntry& entry : model.log()) {
            if (entry.type == EntryType::Text) matches.push_back(entry.match);
        }
        return matches;
    }
};

}  // namespace velmor::emulator::test
