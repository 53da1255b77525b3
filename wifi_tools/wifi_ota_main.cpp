#include "link/program_entry.hpp"
#include "wifi_tools/wifi_ota.hpp"

int main(int argc, char** argv) {
    return velmor::runProgram<velmor::WiFiOta>(argc, argv, velmor::SettingUse::Required);
}
