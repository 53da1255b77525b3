/*
 * Carries every flash frame through one exchange. The receive buffer is emptied, the frame is
 * sent, and then, when replies are awaited, the buffer is polled until two bytes are there and the
 * first is the command's response code. The progress is scaled in single precision.
 */
#include "flash/flash_writer.hpp"

namespace velmor {

// Example: position 255 of last 511, span 4, base 4 gives 0.499 * 4 = 1.996, plus 4 = 5.996, which
// is truncated to 5.
std::uint8_t scaledProgress(float position, float last, float span, float base) {
    const float ratio = position / last;
    const float scaled = ratio * span;
    const float sum = scaled + base;
    return static_cast<std::uint8_t>(sum);
}

bool FlashWriter::writeFlash(std::string_view mode) {
    if (mode == "main") return writeMainFirmware();
    if (mode == "contents") return writeContents();
    return false;
}

void FlashWriter::frameSend(const Bytes& frame) {
    receiveBuffer.clear();
    send(frame);
}

bool FlashWriter::replyWait(std::uint16_t limit) {
    receiveCount = 0;
    for (;;) {
        if (receiveBuffer.size() >= 2) return true;
        timedWait(REPLY_POLL);
        // Tested after the poll: bytes of the last poll are never looked at.
        if (receiveCount > limit) return false;
        ++receiveCount;
    }
}

bool FlashWriter::replyCheck(std::string_view command) {
    return receiveBuffer[0] == responseCode(command);
}

bool FlashWriter::awaitReply(std::uint16_t limit, std::string_view command) {
    if (!doReceive) return true;
    return replyWait(limit) && replyCheck(command);
}

bool FlashWriter::frameExchange(const Bytes& frame, std::uint16_t limit, std::string_view command) {
    frameSend(frame);
    return awaitReply(limit, command);
}

}  // namespace velmor
