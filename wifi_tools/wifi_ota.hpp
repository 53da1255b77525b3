// velmor_update_wifi_1 and its own form of the link class: the INFO exchange
// records each version text in its own flag (and prints a notice for each),
// RESET empties the buffer first, and "WIFI_OTA" takes the place of UPDATE.
// This form has no flash layout and no flash writer.
#pragma once

#include "link/serial_link.hpp"

namespace velmor {

namespace wifi1 {

class SerialCommunication : public SerialLink {
public:
    using SerialLink::SerialLink;

    // Set once an INFO reply carried the first / the second version text;
    // never cleared.
    bool aType = false;
    bool bDashType = false;

    bool getInfo();
    bool reset();
    // "WIFI_OTA": true when the device acknowledged it within 1 s.
    bool setWiFiOTA();

protected:
    void noticeVersionTexts(ByteView reply) override;
};

}  // namespace wifi1

// Reads the device's information, enters the diagnostic mode unless the device
// is there already, reads it again and asks the Wi-Fi module for an
// over-the-air update unless the device carries the first version text.
class WiFiOta final : public wifi1::SerialCommunication {
public:
    using wifi1::SerialCommunication::SerialCommunication;
    bool run() override;
};

}  // namespace velmor
