/*
 * Runs WiFiOta as a program that requires its setting.
 */
#include "platform/program_entry.hpp"
#include "wifi_tools/wifi_ota.hpp"

int main(int argc, char** argv) {
    return velmor::platform::runProgram<velmor::WiFiOta>(argc, argv, velmor::platform::SettingUse::Required);
}
