#include "platform/device_paths.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace velmor::platform {
namespace {

// Unix98 pseudo-terminal slaves: they have no entry under /sys/dev/char.
constexpr unsigned int FIRST_PTY_SLAVE_MAJOR = 136;
constexpr unsigned int LAST_PTY_SLAVE_MAJOR = 143;

bool belongsToTtyClass(const std::filesystem::path& entry) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry / "subsystem", error);
    return !error && target.filename() == "tty";
}

// Real ports sit on a bus (platform, PCI, USB, ...); the terminals the kernel
// makes up itself (tty, console, ptmx, the virtual consoles) have no device.
bool hasBusDevice(const std::filesystem::path& entry) {
    std::error_code error;
    return std::filesystem::symlink_status(entry / "device", error).type() != std::filesystem::file_type::not_found;
}

// A legacy UART port that the kernel reserved but found no chip for reads 0
// from its "type"; a driver without that file has a port behind every entry.
bool isPortWithoutUart(const std::filesystem::path& entry) {
    std::ifstream type(entry / "type");
    int kind = -1;
    return type >> kind && kind == 0;
}

std::string wholeFile(const char* path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

template <typename Number>
bool readNumber(std::string_view text, Number& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc{} && end == text.data() + text.size();
}

// "08:01:1234": the file system's major and minor number in hex, then the
// node's inode in decimal.
bool isNode(std::string_view field, dev_t fileSystem, ino_t inode) {
    const std::size_t first = field.find(':');
    const std::size_t second = field.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return false;
    unsigned int major = 0;
    unsigned int minor = 0;
    unsigned long long node = 0;
    return readNumber(field.substr(0, first), major, 16) &&
           readNumber(field.substr(first + 1, second - first - 1), minor, 16) &&
           readNumber(field.substr(second + 1), node) && ::makedev(major, minor) == fileSystem && node == inode;
}

}  // namespace

bool isSerialTerminal(const std::filesystem::path& device, const std::filesystem::path& sysfs) {
    struct stat status {};
    if (::stat(device.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return false;
    const unsigned int major = ::major(status.st_rdev);
    const unsigned int minor = ::minor(status.st_rdev);
    if (major >= FIRST_PTY_SLAVE_MAJOR && major <= LAST_PTY_SLAVE_MAJOR) return true;
    const std::filesystem::path entry = sysfs / "dev" / "char" / (std::to_string(major) + ":" + std::to_string(minor));
    return belongsToTtyClass(entry) && hasBusDevice(entry) && !isPortWithoutUart(entry);
}

std::optional<dev_t> controllingTerminalIn(std::string_view processStatus) {
    // The command name in parentheses may hold anything, spaces and
    // parentheses included: the fields that count start after the last ')'.
    const std::size_t nameEnd = processStatus.rfind(')');
    if (nameEnd == std::string_view::npos) return std::nullopt;
    std::istringstream fields{std::string(processStatus.substr(nameEnd + 1))};
    std::string state;
    long long parent = 0;
    long long group = 0;
    long long session = 0;
    long long terminal = 0;
    if (!(fields >> state >> parent >> group >> session >> terminal) || terminal <= 0) return std::nullopt;
    // The major number in bits 8 to 19, the minor in bits 0 to 7 and 20 to 31.
    const auto number = static_cast<unsigned long long>(terminal);
    const auto major = static_cast<unsigned int>((number >> 8) & 0xfff);
    const auto minor = static_cast<unsigned int>((number & 0xff) | ((number >> 12) & 0xfff00));
    return ::makedev(major, minor);
}

bool isOwnTerminal(dev_t terminal) {
    if (controllingTerminalIn(wholeFile("/proc/self/stat")) == terminal) return true;
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        struct stat status {};
        if (::fstat(descriptor, &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == terminal) return true;
    }
    return false;
}

std::vector<pid_t> fileLockHolders(std::string_view locks, dev_t fileSystem, ino_t inode) {
    std::vector<pid_t> holders;
    std::istringstream lines{std::string(locks)};
    for (std::string line; std::getline(lines, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:99 0 EOF"; a waiter's line
        // has "->" after the number.
        std::istringstream words(line);
        std::string number, kind, mode, access, process, node;
        if (!(words >> number >> kind) || kind == "->") continue;
        if (!(words >> mode >> access >> process >> node) || !isNode(node, fileSystem, inode)) continue;
        pid_t holder = -1;
        if (!readNumber(process, holder)) holder = -1;
        holders.push_back(holder);
    }
    return holders;
}

bool isLockedByAnotherProcess(const std::filesystem::path& device) {
    struct stat node {};
    if (::stat(device.c_str(), &node) != 0) return false;
    const pid_t self = ::getpid();
    for (const pid_t holder : fileLockHolders(wholeFile("/proc/locks"), node.st_dev, node.st_ino)) {
        if (holder != self) return true;
    }
    return false;
}

}  // namespace velmor::platform
