/*
 * Runs the contents update through the shared program entry, with the setting required.
 */
#include "contents_update/contents_update.hpp"
#include "platform/program_entry.hpp"

int main(int argc, char** argv) {
    return velmor::platform::runProgram<velmor::ContentsUpdate>(argc, argv, velmor::platform::SettingUse::Required);
}
