// The device end of a pseudo-terminal, reachable by the host under a stable
// path (a symbolic link to the terminal's slave), as a USB serial device is.
// The endpoint keeps a descriptor of its own on the slave, so the line does not
// hang up when the host closes its port; closing the master is how the device
// disappears, and `reappear` brings it back under the same path on a new
// terminal, as a device does when it restarts.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <termios.h>
#include <utility>

#include "link/platform_interfaces.hpp"

namespace velmor::emulator {

// Tells whether anyone opened a path since the watch began (inotify IN_OPEN):
// opening a serial line raises its modem lines, so for a line a program must
// leave alone, even an open it undoes at once is a fault.
class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path& path);
    ~OpenWatch();
    OpenWatch(OpenWatch&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)), opened_(other.opened_) {}
    OpenWatch& operator=(OpenWatch&&) = delete;
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Whether an open of the path has come since the watch began.
    bool opened();

private:
    int descriptor_ = -1;
    bool opened_ = false;
};

class PtyEndpoint {
public:
    // Creates the terminal and the link `path` to it. The slave starts raw and
    // without echo, at 9,600 baud, unless `initialSettings` says otherwise.
    explicit PtyEndpoint(std::filesystem::path path, std::optional<termios> initialSettings = std::nullopt);
    ~PtyEndpoint();
    PtyEndpoint(const PtyEndpoint&) = delete;
    PtyEndpoint& operator=(const PtyEndpoint&) = delete;

    // The stable path the host opens.
    const std::filesystem::path& path() const { return path_; }
    // The terminal's own slave path, e.g. /dev/pts/7.
    const std::filesystem::path& slavePath() const { return slavePath_; }
    bool present() const { return master_ >= 0; }
    int masterDescriptor() const { return master_; }

    // Reads what the host wrote, waiting at most `timeout` for the first byte;
    // empty when nothing came. Never blocks once something was read.
    Bytes read(std::chrono::milliseconds timeout);
    // Reads until `count` bytes came or `timeout` passed.
    Bytes readExactly(std::size_t count, std::chrono::milliseconds timeout);
    // Writes all bytes to the host; false when the terminal is gone.
    bool write(ByteView bytes);

    // The line settings the host applied to the slave, read back on the master.
    termios lineSettings() const;
    // The modem lines as the host set them, when the terminal reports them.
    std::optional<int> modemLines() const;

    // Holds the line as another program does: TIOCEXCL on the endpoint's own
    // slave descriptor, kept across a reappearance. False lets go.
    void holdExclusively(bool hold);
    // The terminal's exclusive flag, read through a descriptor of its own;
    // none when the terminal is gone or refuses the opener (not root). That
    // descriptor is an open of the slave, which a watch on it sees.
    std::optional<bool> exclusiveFlag() const;
    // Holds the line as another program does by its file lock: flock
    // LOCK_EX on the endpoint's own slave descriptor, kept across a
    // reappearance. False lets go.
    void holdByLock(bool hold);
    // A watch on opens of the present terminal's slave from now on; the
    // endpoint's own descriptor on it was opened before.
    OpenWatch watchOpens() const { return OpenWatch(slavePath_); }

    // The device disappears: the host's port hangs up and the path is gone.
    void disappear();
    // The device comes back under the same path on a new terminal.
    void reappear();

private:
    void create();

    std::filesystem::path path_;
    std::optional<termios> initialSettings_;
    std::filesystem::path slavePath_;
    int master_ = -1;
    int ownSlave_ = -1;
    bool heldExclusively_ = false;
    bool heldByLock_ = false;
};

// Speed of a termios as a number of bits per second (0 when unknown).
unsigned long termiosSpeed(const termios& settings);

// A terminal as a shell leaves it, as unlike the link's line as can be: line
// editing, echo, signals, CR/LF translation, parity checked, software and
// hardware flow control, 7 bits with parity, 2 stop bits, and neither CLOCAL
// nor HUPCL, at 9,600 baud. A device that starts so shows whether the host
// gave its settings back.
termios cookedSettings();
// Whether two settings agree in every flag, the speeds and the read timing.
bool sameSettings(const termios& a, const termios& b);

}  // namespace velmor::emulator
