// velmor_update_wifi_2: reset the device and close its port, printing nothing.
#pragma once

#include "link/serial_communication.hpp"

namespace velmor {

class WiFiReset final : public SerialCommunication {
public:
    using SerialCommunication::SerialCommunication;
    bool run() override;
};

}  // namespace velmor
