#include "wifi_tools/wifi_ota.hpp"

#include "link/info_reply.hpp"

namespace velmor {

namespace {
constexpr Duration WIFI_OTA_WAIT{1000};
}  // namespace

namespace wifi1 {

bool SerialCommunication::getInfo() {
    return infoExchange();
}

bool SerialCommunication::reset() {
    return resetExchange(BufferBeforeReset::Empty);
}

bool SerialCommunication::setWiFiOTA() {
    return acknowledgedExchange("WIFI_OTA", WIFI_OTA_WAIT);
}

void SerialCommunication::noticeVersionTexts(ByteView reply) {
    // Each text on its own: the flag first, then its notice.
    if (carriesVersionText(reply, FIRST_VERSION_TEXT)) {
        aType = true;
        printVersionNotice();
    }
    if (carriesVersionText(reply, SECOND_VERSION_TEXT)) {
        bDashType = true;
        printVersionNotice();
    }
}

}  // namespace wifi1

bool WiFiOta::run() {
    startProcedure(3);
    // Only what it leaves in protocol_mode and aType counts.
    (void)getInfo();
    reportProgress(4);
    timedWait(PAUSE_AFTER_PROBE);

    // A device in its recovery loader is left alone.
    if (protocol_mode == protocolMode("RECOVERY_LOADER")) {
        reportProgress(5);
        return false;
    }
    if (protocol_mode != protocolMode("DIAG")) {
        sendMagicCode();
        reportProgress(5);
    }
    timedWait(PAUSE_AFTER_ENTRY);
    reportProgress(6);
    if (!getInfo()) return false;
    reportProgress(7);
    if (!aType && !setWiFiOTA()) return false;
    reportProgress(8);
    return true;
}

}  // namespace velmor
