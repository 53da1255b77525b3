// The common link class with its procedure building blocks in reach of the
// tests, and a builder of INFO replies.
#pragma once

#include <optional>

#include "link/info_reply.hpp"
#include "link/serial_communication.hpp"

namespace velmor::test {

// Makes the protected SerialLink helpers public through using declarations, so tests can call them
// one by one. Its run carries out no procedure and reports failure.
class ProbeLink final : public SerialCommunication {
public:
    using SerialCommunication::SerialCommunication;
    bool run() override { return false; }

    using SerialLink::applyDevicePathRule;
    using SerialLink::closePort;
    using SerialLink::makeOutputUnbuffered;
    using SerialLink::openPort;
    using SerialLink::timedWait;
};

// Builds an INFO reply of any length for tests, so short or malformed replies can be made. The
// bytes start as zeros, and the first three are set only where the length reaches them. Each
// chosen version text is copied to its offset and cut off at the end of the reply.
struct InfoReply {
    std::size_t size = 64;
    Byte first = 0xF9;
    Byte mode = 2;
    bool firstText = false;
    bool secondText = false;

    Bytes bytes() const {
        Bytes reply(size, 0x00);
        if (size > 0) reply[0] = first;
        if (size > 1) reply[1] = 0x3C;
        if (size > 2) reply[2] = mode;
        const auto place = [&](const VersionText& version) {
            for (std::size_t i = 0; i < version.text.size() && version.offset + i < size; ++i) {
                reply[version.offset + i] = version.text[i];
            }
        };
        if (firstText) place(FIRST_VERSION_TEXT);
        if (secondText) place(SECOND_VERSION_TEXT);
        return reply;
    }
};

}  // namespace velmor::test
