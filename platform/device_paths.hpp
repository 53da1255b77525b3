// Which paths may be taken as the device's line. Every decision here is made
// from the path's status, sysfs and /proc alone, never by opening the path:
// opening a serial line raises DTR and RTS, which resets some boards, even
// while another program has the line open.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace velmor::platform {

// Whether a resolved path names a serial line. A line counts when it is a
// pseudo-terminal slave (emulated devices, bridges) or a tty with a bus device
// behind it that is not a legacy UART port without a chip. The caller's
// terminal (/dev/tty), the console, the pseudo-terminal multiplexer and the
// virtual consoles do not count. `sysfs` is where sysfs is mounted.
bool isSerialTerminal(const std::filesystem::path& device, const std::filesystem::path& sysfs = "/sys");

// The device number of the controlling terminal named in the text of
// /proc/<pid>/stat (its seventh field); none for a process without one, or a
// text that does not read as that file.
std::optional<dev_t> controllingTerminalIn(std::string_view processStatus);

// Whether the terminal with device number `terminal` is this process's own:
// its controlling terminal, or open on its standard input, output or error.
// That terminal is the user's screen, whatever name leads to it.
bool isOwnTerminal(dev_t terminal);

// The processes that hold a file lock (flock, POSIX or open-file lock) on the
// node `inode` of the file system `fileSystem`, read from the text of
// /proc/locks. A process waiting for a lock holds none. A lock on an open file
// description shows no process: it counts as -1.
std::vector<pid_t> fileLockHolders(std::string_view locks, dev_t fileSystem, ino_t inode);

// Whether a process other than this one holds a file lock on the node of the
// resolved path `device`. When /proc cannot tell (not mounted), false: the
// lock this process takes once the line is open still keeps two updaters
// apart, but only after the open.
bool isLockedByAnotherProcess(const std::filesystem::path& device);

}  // namespace velmor::platform
