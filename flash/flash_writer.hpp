// The link class of the two flashing programs: the common link object plus the
// flash writer. `writeFlash` picks its plan by mode: "main" writes the main
// firmware into the internal flash, "contents" the contents image into the
// external flash. Both plans drive every flash frame through the same
// exchange: empty the buffer, send, poll for the reply, check its first byte.
#pragma once

#include <cstdint>
#include <string_view>

#include "link/serial_communication.hpp"

namespace velmor {

// One poll of a flash frame's reply wait.
inline constexpr Duration REPLY_POLL{10};
// Both plans end with this pause after WRITE_END was answered.
inline constexpr Duration PAUSE_AFTER_WRITE_END{1000};

// Progress after `position` of `last` steps: position / last * span + base,
// each step rounded to single precision, then truncated, exactly as the
// records have always been computed.
std::uint8_t scaledProgress(float position, float last, float span, float base);

class FlashWriter : public SerialCommunication {
public:
    using SerialCommunication::SerialCommunication;

    // true when every step of the plan succeeded; false at the first step that
    // failed, or at once (nothing read, printed or sent) for an unknown mode.
    bool writeFlash(std::string_view mode);

protected:
    // Empties receiveBuffer, then sends the frame.
    void frameSend(const Bytes& frame);
    // Polls every 10 ms until at least 2 reply bytes are there; fails once the
    // poll count has passed `limit` (tested after each poll).
    bool replyWait(std::uint16_t limit);
    // The first reply byte is the command's response code.
    bool replyCheck(std::string_view command);
    // The reply wait and check that follow a frame send, when replies are awaited.
    bool awaitReply(std::uint16_t limit, std::string_view command);
    // A frame send immediately followed by awaitReply.
    bool frameExchange(const Bytes& frame, std::uint16_t limit, std::string_view command);

private:
    bool writeMainFirmware();
    bool writeContents();
};

}  // namespace velmor
