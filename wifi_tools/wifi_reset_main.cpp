#include "link/program_entry.hpp"
#include "wifi_tools/wifi_reset.hpp"

int main(int argc, char** argv) {
    return velmor::runProgram<velmor::WiFiReset>(argc, argv, velmor::SettingUse::NotRead);
}
