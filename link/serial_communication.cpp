#include "link/serial_communication.hpp"

#include "link/info_reply.hpp"

namespace velmor {

bool SerialCommunication::getInfo() {
    return infoExchange();
}

bool SerialCommunication::update() {
    return acknowledgedExchange("UPDATE", EXCHANGE_WAIT);
}

bool SerialCommunication::reset() {
    return resetExchange(BufferBeforeReset::Keep);
}

void SerialCommunication::noticeVersionTexts(ByteView reply) {
    // The second text is looked at only when the first is absent: one notice at most.
    if (carriesVersionText(reply, FIRST_VERSION_TEXT) || carriesVersionText(reply, SECOND_VERSION_TEXT)) {
        printVersionNotice();
    }
}

}  // namespace velmor
