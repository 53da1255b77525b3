#include "contents_update/contents_update.hpp"

namespace velmor {
namespace {
// Long enough for the device to restart and come back under its path.
constexpr Duration RESTART_PAUSE{8000};
}  // namespace

bool ContentsUpdate::run() {
    startProcedure(1);
    // Neither answer matters: the device is restarted whatever it is doing.
    (void)getInfo();
    timedWait(PAUSE_AFTER_PROBE);
    (void)reset();
    reportProgress(2);
    closePort();
    timedWait(RESTART_PAUSE);
    openPort();
    sendMagicCode();
    timedWait(PAUSE_AFTER_ENTRY);
    if (!getInfo()) return false;
    reportProgress(3);
    if (!writeFlash("contents")) return false;
    reportProgress(100);
    return true;
}

}  // namespace velmor
