#include "wifi_tools/wifi_reset.hpp"

namespace velmor {

namespace {
constexpr Duration SETTLE_AFTER_OPEN{1000};
}

bool WiFiReset::run() {
    makeOutputUnbuffered();
    protocol_mode = protocolMode("UNKNOWN");
    applyDevicePathRule();
    openPort();
    timedWait(SETTLE_AFTER_OPEN);
    (void)reset();
    closePort();
    return true;
}

}  // namespace velmor
