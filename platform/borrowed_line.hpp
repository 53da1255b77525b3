// The device's line, borrowed: taken step by step and given back as it was
// found, on every road. Taking a line means, in this order: a free place in
// the table of borrowed lines; no other process's file lock on the node
// (decided before opening, since an open raises DTR and RTS); the open, never
// on descriptor 0, 1 or 2; our own lock; no other program's exclusive flag;
// the line's own settings saved; the descriptor handed to the event loop for
// reading; our exclusive flag; the link's settings; RTS and DTR off. Giving it
// back undoes exactly the steps taken, in reverse, whether the taking failed
// half-way (an error, or an exception such as bad_alloc) or the port closes.
//
// What a handler of a signal that ends the process needs to give a line back
// (its descriptor, its own settings, whether the exclusive flag and the lock
// are ours) is held in one place only: the line's entry in a fixed table,
// which giveBackEveryBorrowedLine() walks without allocating.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

namespace velmor::platform {

// How many lines the process can hold at once; the programs hold one.
inline constexpr int BORROWED_LINES_MAX = 16;

// A request on a terminal's modem lines, made as ioctl(descriptor, request,
// &lines) makes it: 0, or -1 with errno set. Lines take it as a function, so
// that what they ask of the modem lines can be seen on a terminal that has
// none.
using ModemLineRequest = std::function<int(int descriptor, unsigned long request, int lines)>;
// The kernel's own.
int requestModemLines(int descriptor, unsigned long request, int lines);

struct LineEntry;

class BorrowedLine {
public:
    // Nothing is taken yet; what can fail without touching a device (the
    // reader's place in the event loop) is made here.
    explicit BorrowedLine(asio::io_context& context);
    // Gives back whatever is still held, settings restored.
    ~BorrowedLine();
    BorrowedLine(const BorrowedLine&) = delete;
    BorrowedLine& operator=(const BorrowedLine&) = delete;

    // Takes the resolved path `device` at `rate`. On failure the steps taken
    // so far are undone before it returns (or, for an exception, when the
    // object ends). EBUSY: another process holds the line; EMFILE: the table
    // is full; EINVAL: a rate the terminal interface does not know.
    std::error_code take(const std::string& device, std::uint32_t rate, const ModemLineRequest& modemLines);

    // Applies the link's settings again at another rate.
    std::error_code setRate(std::uint32_t rate);

    int descriptor() const;
    asio::posix::stream_descriptor& reader() { return reader_; }

    enum class Settings {
        // The last bytes may leave within their time at the line's rate plus
        // a margin; then the line's own settings come back.
        Restore,
        // The line is gone (hung up): there is nothing to restore.
        Abandon,
    };
    // Undoes every step taken, in reverse. Idempotent.
    void giveBack(Settings settings);

private:
    std::error_code takeSteps(const std::string& device, std::uint32_t rate, const ModemLineRequest& modemLines);
    std::error_code openOutsideStandardDescriptors(const std::string& device);
    std::error_code lock();
    std::error_code saveOwnSettings();
    std::error_code registerForReading();
    std::error_code markExclusive();
    std::error_code switchModemLinesOff(const ModemLineRequest& modemLines);

    asio::posix::stream_descriptor reader_;
    LineEntry* entry_ = nullptr;
    bool readerRegistered_ = false;
    // The rate the line runs at now; a stored rate the line refused is not it.
    std::uint32_t lineRate_ = 0;
};

// Lines held now, whole or half taken.
int borrowedLineCount();

// Gives every borrowed line back at once: output discarded, own settings put
// back without waiting, our exclusive flag cleared, our lock released. For a
// signal handler: only async-signal-safe calls, nothing allocated, and every
// step whose record it finds is undone, so a handler that interrupts the main
// thread between two steps misses none of them.
void giveBackEveryBorrowedLine();

}  // namespace velmor::platform
