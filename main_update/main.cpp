#include "link/program_entry.hpp"
#include "main_update/main_firmware_update.hpp"

int main(int argc, char** argv) {
    return velmor::runProgram<velmor::MainFirmwareUpdate>(argc, argv, velmor::SettingUse::Required);
}
