// The Velmor device as the service tools meet it, as a pure state machine: it is
// fed the bytes the host wrote together with the current time, and answers with
// actions (send these bytes after a delay, vanish after a delay, come back after
// a delay) that a driver carries out, on real time (EmulatedDevice) or on
// virtual time (sim::ModelDevice). It has no clock and no threads of its own.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tests/emulator/entry_texts.hpp"
#include "tests/emulator/faults.hpp"
#include "tests/emulator/flash.hpp"
#include "tests/emulator/wire.hpp"

namespace velmor::emulator {

// The INFO reply: 0xF9, 0x00, the mode byte, a model name and serial number,
// and version texts at fixed offsets.
struct InfoReplyShape {
    std::size_t length = 64;         // shorter cuts the reply, longer pads with 0x00
    std::optional<Byte> modeByte;    // replaces the mode's own byte
    std::string firstVersion = "0.90";   // bytes 36..39; another text means "not this version"
    std::string secondVersion = "1.00";  // bytes 56..59
};
inline constexpr std::size_t FIRST_VERSION_OFFSET = 36;
inline constexpr std::size_t SECOND_VERSION_OFFSET = 56;

// A device that re-enumerates when it restarts, as a USB device does.
struct ResetDisappearance {
    Micros after{20'000};                        // from the RESET reply to vanishing
    std::optional<Micros> backAfter{1'500'000};  // from vanishing to coming back; none = never
};

struct DeviceConfig {
    EntryTexts entryTexts;
    Mode startMode = Mode::Application;
    // The mode a RESET leads to unless UPDATE armed the recovery loader.
    Mode modeAfterReset = Mode::Application;
    bool answerInfoInApplication = true;
    // UPDATE and the Wi-Fi requests outside the diagnostic mode: silence, or a
    // refusal [0x00, wrong-mode] when set.
    bool refuseOutOfModeRequests = false;
    bool answerReset = true;
    std::optional<ResetDisappearance> disappearOnReset;
    InfoReplyShape info;
    Micros replyDelay{0};
    Micros eraseTime{2'000};
    // A partial frame whose next byte takes this long is dropped; a text ends
    // after a pause this long.
    Micros interByteTimeout{100'000};
    OldContent internalContent = OldContent::Erased;  // of the APPL region
    OldContent externalContent = OldContent::Erased;
    std::uint64_t contentSeed = 1;
    std::vector<FaultRule> faults;
};

// What the model asks its driver to do, `delay` after the moment it was fed.
struct Action {
    enum class Kind { Send, Disappear, Reappear };
    Kind kind = Kind::Send;
    Micros delay{0};
    Bytes bytes;  // Send
};

enum class EntryType { Request, Text, Dropped };
enum class Answer { Replied, Refused, Silent };
enum class TextMatch { Unmatched, First, Second, Ignored };  // Ignored: in the recovery loader
enum class DropReason { UnknownCode, BadLength, Timeout };

// One line of the device's log. Requests keep their parameters but never the
// WRITE data (its length and CRC-32 only); texts keep their length and whether
// they matched, never their bytes.
struct LogEntry {
    EntryType type = EntryType::Request;
    Micros at{0};  // when its last byte arrived (for a drop: when it was dropped)

    RequestKind kind = RequestKind::Null;
    std::size_t occurrence = 0;  // among requests of its kind, from 0
    Mode mode = Mode::Application;  // the mode the request found
    Bytes parameters;
    std::uint32_t dataLength = 0;
    std::uint32_t dataChecksum = 0;
    Answer answer = Answer::Silent;  // what the device decided, before faults
    std::optional<Refusal> refusal;
    std::string faults;  // the faults applied to the answer, e.g. "late:2500"

    std::size_t textLength = 0;
    TextMatch match = TextMatch::Unmatched;

    std::size_t droppedBytes = 0;
    DropReason dropReason = DropReason::UnknownCode;

    // Little-endian parameters: the WRITE address and length, the ERASE sector or block.
    std::uint32_t address() const;
    std::uint32_t length() const;
    unsigned eraseTarget() const;
};

// The entry without its time, e.g. "WRITE address=0x08010000 length=2048
// crc32=1a2b3c4d replied" or "TEXT entry-text=unmatched".
std::string describe(const LogEntry& entry);

struct Counters {
    std::array<std::size_t, REQUEST_KIND_COUNT> requests{};
    std::size_t refusals = 0;
    std::size_t erases = 0;
    std::size_t writes = 0;
    std::size_t resets = 0;
    std::size_t diagEntries = 0;
    std::size_t wifiOta = 0;
    std::size_t wifiNormal = 0;
    std::size_t texts = 0;
    std::size_t droppedBytes = 0;

    std::size_t received(RequestKind kind) const { return requests[static_cast<std::size_t>(kind)]; }
};

class DeviceModel {
public:
    // Throws std::invalid_argument when the entry texts are not valid.
    explicit DeviceModel(DeviceConfig config);

    // Bytes from the host arrived at `now` (never earlier than a previous call).
    std::vector<Action> receive(ByteView bytes, Micros now);
    // Time passed without bytes: ends a text after its pause, drops a stale
    // partial frame, fires "@MS" faults that are due.
    std::vector<Action> advanceTo(Micros now);
    // When advanceTo next has something to do, if ever.
    std::optional<Micros> nextDeadline() const;

    // The configuration may be changed between calls; faults at a moment take
    // effect when that moment is still ahead.
    DeviceConfig& config() { return config_; }
    const DeviceConfig& config() const { return config_; }

    Mode mode() const { return mode_; }
    bool updateArmed() const { return updateArmed_; }
    bool writeSessionOpen() const { return writeSession_; }
    const Flash& internalFlash() const { return internal_; }
    const Flash& externalFlash() const { return external_; }
    const std::vector<LogEntry>& log() const { return log_; }
    // The request entries of one kind, in order.
    std::vector<LogEntry> requests(RequestKind kind) const;
    const Counters& counters() const { return counters_; }

private:
    // A run of printable bytes, compared with the entry texts as it grows.
    struct TextRun {
        std::size_t length = 0;
        bool mayBeFirst = true;
        bool mayBeSecond = true;
        Byte lastByte = 0;
        Micros endedAt{0};
    };
    enum class ParseState { Idle, Length, Parameters, Data };
    struct Outcome {
        Bytes reply;  // empty: silence
        Micros delay{0};
        std::optional<Refusal> refusal;
        bool restarts = false;
    };

    void takeByte(Byte byte, Micros now, std::vector<Action>& actions);
    void takeIdleByte(Byte byte, Micros now, std::vector<Action>& actions);
    void takeLengthByte(Byte byte, Micros now, std::vector<Action>& actions);
    void extendText(Byte byte, Micros now);
    void endText(const TextRun& run, Micros at);
    void startFrame(Byte code);
    void dropFrame(DropReason reason, Micros at);
    void dropBytes(std::size_t count, DropReason reason, Micros now);
    void completeFrame(Micros now, std::vector<Action>& actions);
    void fireDueMoments(Micros now, std::vector<Action>& actions);

    Outcome serve(RequestKind kind, ByteView parameters, ByteView data);
    Outcome serveInfo() const;
    Outcome serveInDiag(RequestKind kind);
    Outcome serveErase(ByteView parameters);
    Outcome serveWriteStart();
    Outcome serveWrite(ByteView parameters, ByteView data);
    Outcome serveWriteEnd();
    Outcome reply(RequestKind kind, Micros delay) const;
    Outcome refuse(Refusal reason);
    Outcome silence() const;
    Outcome outOfMode();
    const Flash* writableFlash() const;
    Flash& flashOf(const Flash& flash);
    Bytes infoReply() const;
    void restart(Micros replyAt, bool disappearedByFault, std::vector<Action>& actions);
    void answer(const Outcome& outcome, RequestKind kind, std::size_t occurrence, LogEntry& entry,
                std::vector<Action>& actions);

    DeviceConfig config_;
    Mode mode_;
    bool updateArmed_ = false;
    bool writeSession_ = false;
    bool awaitingSecondText_ = false;
    Flash internal_;
    Flash external_;
    std::vector<LogEntry> log_;
    Counters counters_;

    ParseState state_ = ParseState::Idle;
    Bytes frame_;
    std::size_t frameLength_ = 0;  // once known: the whole frame, header to data
    TextRun run_;
    TextRun runBeforeLast_;  // the run without its last byte, which may start a frame
    Micros lastByteAt_{0};
    std::optional<Micros> lastAdvance_;  // "@MS" faults up to here have fired
};

}  // namespace velmor::emulator
