#include "main_update/main_firmware_update.hpp"

namespace velmor {
namespace {
constexpr Duration RECOVERY_RECORD_INTERVAL{200};
// The device restarts after RESET; two halves with a record between, so the
// caller sees the procedure is alive.
constexpr Duration RESTART_HALF{4000};
}  // namespace

bool MainFirmwareUpdate::run() {
    startProcedure(1);
    // Only the mode it leaves behind counts.
    (void)getInfo();
    reportProgress(2);
    timedWait(PAUSE_AFTER_PROBE);

    if (protocol_mode == protocolMode("RECOVERY_LOADER")) {
        passRecoveryLoaderRecords();
    } else if (!takeDeviceIntoRecoveryLoader()) {
        return false;
    }

    reportProgress(10);
    if (!writeFlash("main")) return false;
    reportProgress(100);
    return true;
}

// The device is there already: the records 3 to 9 keep their order and pace,
// and nothing is sent.
void MainFirmwareUpdate::passRecoveryLoaderRecords() {
    for (std::uint8_t percentage = 3; percentage <= 9; ++percentage) {
        reportProgress(percentage);
        timedWait(RECOVERY_RECORD_INTERVAL);
    }
}

bool MainFirmwareUpdate::takeDeviceIntoRecoveryLoader() {
    reportProgress(3);
    if (protocol_mode != protocolMode("DIAG")) sendMagicCode();
    timedWait(PAUSE_AFTER_ENTRY);
    reportProgress(4);
    if (!getInfo()) return false;
    reportProgress(5);
    if (!update()) return false;
    reportProgress(6);
    if (!reset()) return false;
    reportProgress(7);
    closePort();
    timedWait(RESTART_HALF);
    reportProgress(8);
    timedWait(RESTART_HALF);
    openPort();
    reportProgress(9);
    return getInfo();
}

}  // namespace velmor
