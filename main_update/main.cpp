/*
 * Entry of velmor_update_main: runs MainFirmwareUpdate through runProgram, with the setting
 * required.
 */
#include "main_update/main_firmware_update.hpp"
#include "platform/program_entry.hpp"

int main(int argc, char** argv) {
    return velmor::platform::runProgram<velmor::MainFirmwareUpdate>(argc, argv, velmor::platform::SettingUse::Required);
}
