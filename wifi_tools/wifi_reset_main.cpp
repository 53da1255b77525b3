/*
 * Runs WiFiReset as a program that never reads a setting.
 */
#include "platform/program_entry.hpp"
#include "wifi_tools/wifi_reset.hpp"

int main(int argc, char** argv) {
    return velmor::platform::runProgram<velmor::WiFiReset>(argc, argv, velmor::platform::SettingUse::NotRead);
}
