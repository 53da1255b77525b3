#include "wifi_tools/wifi_reset.hpp"

namespace velmor {

bool WiFiReset::run() {
    // This tool prints nothing at all.
    startProcedure(std::nullopt);
    (void)reset();
    closePort();
    return true;
}

}  // namespace velmor
