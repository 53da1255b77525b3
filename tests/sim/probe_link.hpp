// The common link class with its procedure building blocks in reach of the
// tests.
#pragma once

#include "link/serial_communication.hpp"

namespace velmor::sim {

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

}  // namespace velmor::sim
