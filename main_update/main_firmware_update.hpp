// velmor_update_main: probe the device's mode; unless it already runs its
// recovery loader, take it through the diagnostic mode, UPDATE and RESET and
// reopen its port; then write the main firmware.
#pragma once

#include "flash/flash_writer.hpp"

namespace velmor {

class MainFirmwareUpdate final : public FlashWriter {
public:
    using FlashWriter::FlashWriter;
    bool run() override;

private:
    bool takeDeviceIntoRecoveryLoader();
    void passRecoveryLoaderRecords();
};

}  // namespace velmor
