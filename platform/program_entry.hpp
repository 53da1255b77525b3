// The program entry shared by the four programs: check the setting when the
// program needs it, build the one link object on the real serial-port library
// and event loop, run its procedure once, and exit with status 0 whatever it
// returned.
#pragma once

#include <functional>
#include <memory>

#include "link/link_environment.hpp"
#include "link/serial_link.hpp"

namespace velmor::platform {

// Exit status when the setting is missing or malformed (EX_CONFIG).
inline constexpr int SETTING_PROBLEM_EXIT_STATUS = 78;

enum class SettingUse { NotRead, Required };

using LinkFactory = std::function<std::unique_ptr<SerialLink>(LinkEnvironment)>;

int runProgram(int argc, char** argv, SettingUse setting, const LinkFactory& makeLink);

template <class Link>
int runProgram(int argc, char** argv, SettingUse setting) {
    return runProgram(argc, argv, setting,
                      [](LinkEnvironment environment) { return std::make_unique<Link>(std::move(environment)); });
}

}  // namespace velmor::platform
