#include "contents_update/contents_update.hpp"
#include "link/program_entry.hpp"

int main(int argc, char** argv) {
    return velmor::runProgram<velmor::ContentsUpdate>(argc, argv, velmor::SettingUse::Required);
}
