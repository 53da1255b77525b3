/*
 * Sets the process up: ignores SIGPIPE, has ending signals give the lines back, and fills closed
 * descriptors 0 to 2 with /dev/null so no later descriptor takes their numbers; also finds the
 * executable's folder.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "platform/ending_signals.hpp"

namespace velmor::platform {

void prepareProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    giveBackLinesOnEndingSignals();
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that fcntl reports as closed (EBADF) is filled.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // A descriptor other than the one being filled is not kept.
        if (opened != fd && opened >= 0) ::close(opened);
    }
}

std::optional<std::filesystem::path> executableDirectory() {
    std::error_code error;
    // On Linux, /proc/self/exe links to the running executable.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.is_absolute()) return std::nullopt;
    return executable.parent_path();
}

}  // namespace velmor::platform
