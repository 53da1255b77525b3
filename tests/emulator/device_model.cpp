/*
 * Emulates the serial device the programs talk to. receive passes incoming bytes to a byte-by-byte
 * parser that splits printable text runs from binary request frames (code, parameter length,
 * parameters and, for WRITE, a data block). advanceTo ends frames and texts left stale by the
 * inter-byte timeout and fires time-based fault rules. Each completed frame is served against the
 * current mode and the two flash models. answer then applies matching fault rules and turns the
 * reply into timed Send, Disappear and Reappear actions for the caller. Every text, request and
 * dropped run goes into log_, and counters_ tallies them.
 */
#include "tests/emulator/device_model.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace velmor::emulator {
namespace {

constexpr std::size_t HEADER_LENGTH = 2;  // request code, parameter length
// An INFO reply is built at least this long so every fixed field fits, then cut or padded to the
// configured length.
constexpr std::size_t STANDARD_INFO_LENGTH = 64;
// A WRITE announcing more data than this is refused at once instead of being
// waited for: no buffer of the device is that large.
constexpr std::uint32_t LARGEST_ACCEPTED_DATA = 64 * 1024;

// Reads the bytes least significant first by walking from the last byte down, so {0x34, 0x12}
// gives 0x1234 and an empty view gives 0.
std::uint32_t littleEndian(ByteView bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// Copies at most slot characters. The rest of the slot keeps what body already held, which is
// zeros in infoReply. offset plus the copied length must stay within body.
void place(Bytes& body, std::size_t offset, std::string_view text, std::size_t slot) {
    for (std::size_t i = 0; i < std::min(text.size(), slot); ++i) body[offset + i] = static_cast<Byte>(text[i]);
}

// Two lowercase hex digits per byte, so {0x0A, 0xFF} becomes "0aff". The three-character buffer
// holds the two digits and the terminator.
std::string hex(ByteView bytes) {
    std::string text;
    char digits[3];
    for (Byte byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

std::string_view textMatchName(TextMatch match) {
    switch (match) {
        case TextMatch::Unmatched: return "unmatched";
        case TextMatch::First: return "matched-first";
        case TextMatch::Second: return "matched-second";
        case TextMatch::Ignored: return "ignored";
    }
    return "?";
}

std::string_view dropReasonName(DropReason reason) {
    switch (reason) {
        case DropReason::UnknownCode: return "unknown-code";
        case DropReason::BadLength: return "bad-length";
        case DropReason::Timeout: return "timeout";
    }
    return "?";
}

// ERASE with one parameter byte names a sector and with two names a block, the same split
// serveErase uses. WRITE shows its address, length and data checksum. Any other request shows its
// raw parameters in hex. The 96-byte buffer is only used by the snprintf branches.
std::string describeParameters(const LogEntry& entry) {
    char text[96];
    if (entry.kind == RequestKind::Erase && entry.parameters.size() == 1) {
        std::snprintf(text, sizeof text, " sector=%u", entry.eraseTarget());
    } else if (entry.kind == RequestKind::Erase && entry.parameters.size() == 2) {
        std::snprintf(text, sizeof text, " block=%u", entry.eraseTarget());
    } else if (entry.kind == RequestKind::Write) {
        std::snprintf(text, sizeof text, " address=0x%08X length=%u crc32=%08x", entry.address(), entry.length(),
                      entry.dataChecksum);
    } else if (!entry.parameters.empty()) {
        return " parameters=" + hex(entry.parameters);
    } else {
        return {};
    }
    return text;
}

std::string describeAnswer(const LogEntry& entry) {
    std::string text;
    switch (entry.answer) {
        case Answer::Replied: text = "replied"; break;
        case Answer::Refused: text = "refused"; break;
        case Answer::Silent: text = "silent"; break;
    }
    if (entry.refusal) text += ":" + std::string(refusalName(*entry.refusal));
    if (!entry.faults.empty()) text += " fault=" + entry.faults;
    return text;
}

}  // namespace

std::uint32_t LogEntry::address() const {
    // Parameter bytes 0-3, read little endian. Shorter parameters give 0 instead of reading past
    // the end.
    return parameters.size() >= 4 ? littleEndian(ByteView(parameters).first(4)) : 0;
}

std::uint32_t LogEntry::length() const {
    return parameters.size() >= 8 ? littleEndian(ByteView(parameters).subspan(4, 4)) : 0;
}

// Reads one or two bytes, so [5] gives 5 and [0x02, 0x01] gives 258.
unsigned LogEntry::eraseTarget() const {
    return static_cast<unsigned>(littleEndian(ByteView(parameters).first(std::min<std::size_t>(parameters.size(), 2))));
}

std::string describe(const LogEntry& entry) {
    switch (entry.type) {
        case EntryType::Request:
            return std::string(kindName(entry.kind)) + describeParameters(entry) + " mode=" +
                   std::string(modeName(entry.mode)) + " " + describeAnswer(entry);
        case EntryType::Text: return "TEXT entry-text=" + std::string(textMatchName(entry.match));
        case EntryType::Dropped:
            return "DROPPED bytes=" + std::to_string(entry.droppedBytes) + " reason=" +
                   std::string(dropReasonName(entry.dropReason));
    }
    return "?";
}

// --- construction ------------------------------------------------------------

DeviceModel::DeviceModel(DeviceConfig config)
    : config_(std::move(config)),
      mode_(config_.startMode),
      internal_(INTERNAL_BASE, INTERNAL_SIZE, config_.internalContent, config_.contentSeed),
      external_(0, EXTERNAL_SIZE, config_.externalContent, config_.contentSeed) {
    if (!isValid(config_.entryTexts)) {
        throw std::invalid_argument("the entry texts must be 2 and 16 printable bytes");
    }
    // The recovery loader lives below the APPL region and is never erased.
    internal_.setOldContent(INTERNAL_BASE, APPL_BEGIN - INTERNAL_BASE, OldContent::Random, config_.contentSeed ^ 0x10AD);
}

// Returns copies, in log order; text and dropped entries are skipped.
std::vector<LogEntry> DeviceModel::requests(RequestKind kind) const {
    std::vector<LogEntry> entries;
    for (const LogEntry& entry : log_) {
        if (entry.type == EntryType::Request && entry.kind == kind) entries.push_back(entry);
    }
    return entries;
}

// --- time ----------------------------------------------------------------------

std::vector<Action> DeviceModel::receive(ByteView bytes, Micros now) {
    // Advancing first lets a timeout or timed fault that fell before this arrival take effect
    // before the new bytes are parsed. Every byte of one call shares the same timestamp.
    std::vector<Action> actions = advanceTo(now);
    for (Byte byte : bytes) takeByte(byte, now, actions);
    return actions;
}

std::vector<Action> DeviceModel::advanceTo(Micros now) {
    std::vector<Action> actions;
    // A pending frame or text counts as ended once interByteTimeout has passed since its last
    // byte. With the last byte at 10 ms and a 5 ms timeout, it is stale from 15 ms on, and the
    // drop is logged at 15 ms, not at now.
    const Micros stale = lastByteAt_ + config_.interByteTimeout;
    if (now >= stale) {
        if (state_ != ParseState::Idle) dropFrame(DropReason::Timeout, stale);
        endText(run_, run_.endedAt);
        run_ = TextRun{};
    }
    fireDueMoments(now, actions);
    return actions;
}

// The caller should advance by this time: the timeout of a pending frame or text, or the earliest
// timed fault rule not yet passed, whichever comes first. nullopt means nothing is pending.
std::optional<Micros> DeviceModel::nextDeadline() const {
    std::optional<Micros> next;
    if (state_ != ParseState::Idle || run_.length > 0) next = lastByteAt_ + config_.interByteTimeout;
    for (const FaultRule& rule : config_.faults) {
        if (!rule.at || (lastAdvance_ && *rule.at <= *lastAdvance_)) continue;
        if (!next || *rule.at < *next) next = *rule.at;
    }
    return next;
}

void DeviceModel::fireDueMoments(Micros now, std::vector<Action>& actions) {
    std::vector<const FaultRule*> due;
    for (const FaultRule& rule : config_.faults) {
        // A rule is due when its time lies after the previous advance and no later than now, so
        // each timed rule fires at most once. Before the first advance, every rule up to now is
        // due. stable_sort keeps configuration order among equal times.
        if (rule.at && *rule.at <= now && (!lastAdvance_ || *rule.at > *lastAdvance_)) due.push_back(&rule);
    }
    std::stable_sort(due.begin(), due.end(), [](const FaultRule* a, const FaultRule* b) { return *a->at < *b->at; });
    for (const FaultRule* rule : due) {
        if (rule->action == FaultAction::Stray) {
            // Timed Stray rules send at once and timed Disappear rules vanish at once; timed rules
            // with any other action do nothing here.
            actions.push_back(Action{Action::Kind::Send, Micros{0}, rule->bytes});
        } else if (rule->action == FaultAction::Disappear) {
            actions.push_back(Action{Action::Kind::Disappear, Micros{0}, {}});
            if (rule->backAfter) actions.push_back(Action{Action::Kind::Reappear, *rule->backAfter, {}});
        }
    }
    lastAdvance_ = now;
}

// --- stream parsing -------------------------------------------------------------

void DeviceModel::takeByte(Byte byte, Micros now, std::vector<Action>& actions) {
    // Updated before parsing, so the inter-byte timeout always counts from the newest byte.
    lastByteAt_ = now;
    switch (state_) {
        case ParseState::Idle: takeIdleByte(byte, now, actions); break;
        case ParseState::Length: takeLengthByte(byte, now, actions); break;
        case ParseState::Parameters:
            frame_.push_back(byte);
            // frame_[1] is the parameter length, so a length of 8 completes the parameters at 10
            // bytes.
            if (frame_.size() < HEADER_LENGTH + frame_[1]) break;
            if (frame_[0] == requestCode(RequestKind::Write)) {
                // Frame offsets 6-9 are parameter bytes 4-7, the same length field
                // LogEntry::length reads. A zero or oversized length does not wait for data: the
                // frame completes now with empty data.
                const std::uint32_t dataLength = littleEndian(ByteView(frame_).subspan(6, 4));
                if (dataLength > 0 && dataLength <= LARGEST_ACCEPTED_DATA) {
                    // frameLength_ is the whole frame: header plus parameters plus announced data.
                    frameLength_ = frame_.size() + dataLength;
                    state_ = ParseState::Data;
                    break;
                }
            }
            completeFrame(now, actions);
            break;
        case ParseState::Data:
            frame_.push_back(byte);
            if (frame_.size() == frameLength_) completeFrame(now, actions);
            break;
    }
}

// Outside a frame, printable bytes make up a text. A request code that is
// printable itself (ERASE is ' ', WRITE_START '0', ...) turns out to start a
// frame only when the byte after it is a parameter length, which never is.
void DeviceModel::takeIdleByte(Byte byte, Micros now, std::vector<Action>& actions) {
    // A printable byte joins the text even when it is also a request code. Whether it began a
    // frame is decided only by the byte that follows.
    if (isPrintable(byte)) {
        extendText(byte, now);
        return;
    }
    if (run_.length > 0) {
        const std::optional<RequestKind> kind = kindOfRequestCode(run_.lastByte);
        // Saved because run_ is reset just below.
        const Byte code = run_.lastByte;
        const bool startsFrame = kind && acceptsParameterLength(*kind, byte);
        // When the run's last byte opens a frame, the text is logged without it, using the
        // snapshot extendText took before that byte.
        endText(startsFrame ? runBeforeLast_ : run_, run_.endedAt);
        run_ = TextRun{};
        if (startsFrame) {
            startFrame(code);
            takeLengthByte(byte, now, actions);
            return;
        }
    }
    // A non-printable request code starts a frame. Any other byte is dropped as an unknown code.
    if (kindOfRequestCode(byte)) {
        startFrame(byte);
    } else {
        dropBytes(1, DropReason::UnknownCode, now);
    }
}

void DeviceModel::takeLengthByte(Byte byte, Micros now, std::vector<Action>& actions) {
    // frame_[0] is always a known code here, because startFrame is only reached with a code
    // kindOfRequestCode accepted.
    const RequestKind kind = *kindOfRequestCode(frame_[0]);
    if (!acceptsParameterLength(kind, byte)) {
        // Not a frame after all: drop its first byte and look at this one afresh.
        dropFrame(DropReason::BadLength, now);
        takeIdleByte(byte, now, actions);
        return;
    }
    frame_.push_back(byte);
    // A zero parameter length means the two header bytes are the whole frame.
    if (byte == 0) {
        completeFrame(now, actions);
    } else {
        state_ = ParseState::Parameters;
    }
}

// Compares as the bytes come, so the text itself is never kept.
void DeviceModel::extendText(Byte byte, Micros now) {
    // The snapshot is needed when this byte turns out to be a frame code. mayBeFirst and
    // mayBeSecond survive only while every byte so far equals the expected text at the same index,
    // and one byte too many clears them too.
    runBeforeLast_ = run_;
    const EntryTexts& texts = config_.entryTexts;
    const std::size_t index = run_.length;
    run_.mayBeFirst = run_.mayBeFirst && index < texts.first.size() && static_cast<Byte>(texts.first[index]) == byte;
    run_.mayBeSecond = run_.mayBeSecond && index < texts.second.size() && static_cast<Byte>(texts.second[index]) == byte;
    run_.length = index + 1;
    run_.lastByte = byte;
    run_.endedAt = now;
}

// In the recovery loader every text is ignored. Otherwise a complete second text right after a
// complete first one switches the device to diag, a complete first text starts the wait, and
// anything else, including a prefix, ends the wait.
void DeviceModel::endText(const TextRun& run, Micros at) {
    if (run.length == 0) return;
    ++counters_.texts;
    LogEntry entry;
    entry.type = EntryType::Text;
    entry.at = at;
    entry.mode = mode_;
    entry.textLength = run.length;
    if (mode_ == Mode::RecoveryLoader) {
        entry.match = TextMatch::Ignored;
        awaitingSecondText_ = false;
    } else if (awaitingSecondText_ && run.mayBeSecond && run.length == config_.entryTexts.second.size()) {
        entry.match = TextMatch::Second;
        mode_ = Mode::Diag;
        ++counters_.diagEntries;
        awaitingSecondText_ = false;
    } else if (run.mayBeFirst && run.length == config_.entryTexts.first.size()) {
        entry.match = TextMatch::First;
        awaitingSecondText_ = true;
    } else {
        entry.match = TextMatch::Unmatched;
        awaitingSecondText_ = false;
    }
    log_.push_back(std::move(entry));
}

void DeviceModel::startFrame(Byte code) {
    // frameLength_ stays 0 until a WRITE announces its data length.
    frame_.assign(1, code);
    frameLength_ = 0;
    state_ = ParseState::Length;
}

void DeviceModel::dropFrame(DropReason reason, Micros at) {
    // For BadLength only the code byte is dropped, since the byte after it is parsed again. A
    // timeout drops the whole partial frame.
    const std::size_t count = reason == DropReason::BadLength ? 1 : frame_.size();
    frame_.clear();
    state_ = ParseState::Idle;
    dropBytes(count, reason, at);
}

// Drops with the same reason at the same moment are merged into one entry, so three unknown bytes
// in one receive call log bytes=3. The counter still counts every byte.
void DeviceModel::dropBytes(std::size_t count, DropReason reason, Micros at) {
    counters_.droppedBytes += count;
    if (!log_.empty()) {
        LogEntry& last = log_.back();
        if (last.type == EntryType::Dropped && last.dropReason == reason && last.at == at) {
            last.droppedBytes += count;
            return;
        }
    }
    LogEntry entry;
    entry.type = EntryType::Dropped;
    entry.at = at;
    entry.mode = mode_;
    entry.droppedBytes = count;
    entry.dropReason = reason;
    log_.push_back(std::move(entry));
}

void DeviceModel::completeFrame(Micros now, std::vector<Action>& actions) {
    const RequestKind kind = *kindOfRequestCode(frame_[0]);
    const ByteView whole(frame_);
    // Parameters are the frame_[1] bytes after the header; data is whatever follows, empty except
    // for WRITE.
    const ByteView parameters = whole.subspan(HEADER_LENGTH, frame_[1]);
    const ByteView data = whole.subspan(HEADER_LENGTH + frame_[1]);
    // Zero-based count per kind, taken before the increment: the first WIFI_OTA is occurrence 0.
    // Fault rules match on this number.
    const std::size_t occurrence = counters_.requests[static_cast<std::size_t>(kind)]++;
    // Only the first text followed directly by the second counts.
    awaitingSecondText_ = false;

    LogEntry entry;
    entry.type = EntryType::Request;
    entry.at = now;
    entry.kind = kind;
    entry.occurrence = occurrence;
    entry.mode = mode_;
    entry.parameters.assign(parameters.begin(), parameters.end());
    if (kind == RequestKind::Write) {
        entry.dataLength = static_cast<std::uint32_t>(data.size());
        // Only the checksum and length of the data are logged, not the data itself.
        entry.dataChecksum = crc32(data);
    }
    // parameters and data point into frame_, so serving must come before frame_ is cleared.
    const Outcome outcome = serve(kind, parameters, data);
    frame_.clear();
    state_ = ParseState::Idle;
    answer(outcome, kind, occurrence, entry, actions);
}

// --- serving requests -------------------------------------------------------------

DeviceModel::Outcome DeviceModel::serve(RequestKind kind, ByteView parameters, ByteView data) {
    switch (kind) {
        case RequestKind::Info: return serveInfo();
        case RequestKind::Update:
        case RequestKind::WifiOta:
        case RequestKind::WifiNormal: return serveInDiag(kind);
        case RequestKind::Reset: {
            // RESET restarts the device even when answerReset is off and it stays silent.
            Outcome outcome = config_.answerReset ? reply(kind, config_.replyDelay) : silence();
            outcome.restarts = true;
            return outcome;
        }
        case RequestKind::Erase: return serveErase(parameters);
        case RequestKind::WriteStart: return serveWriteStart();
        case RequestKind::Write: return serveWrite(parameters, data);
        case RequestKind::WriteEnd: return serveWriteEnd();
        case RequestKind::Verify: return refuse(Refusal::Unsupported);
        case RequestKind::Null: return reply(kind, config_.replyDelay);
    }
    return refuse(Refusal::Unsupported);
}

DeviceModel::Outcome DeviceModel::serveInfo() const {
    // INFO goes unanswered in the application unless answerInfoInApplication is set; every other
    // mode answers it.
    if (mode_ == Mode::Application && !config_.answerInfoInApplication) return silence();
    return Outcome{infoReply(), config_.replyDelay, std::nullopt, false};
}

DeviceModel::Outcome DeviceModel::serveInDiag(RequestKind kind) {
    // These three are served only in diag and are counted only when served. UPDATE makes the next
    // RESET restart into the recovery loader.
    if (mode_ != Mode::Diag) return outOfMode();
    if (kind == RequestKind::Update) updateArmed_ = true;
    if (kind == RequestKind::WifiOta) ++counters_.wifiOta;
    if (kind == RequestKind::WifiNormal) ++counters_.wifiNormal;
    return reply(kind, config_.replyDelay);
}

DeviceModel::Outcome DeviceModel::serveErase(ByteView parameters) {
    // One parameter byte names an internal sector and needs the recovery loader. Any other count
    // names an external block and needs diag, so [0x03, 0x00] erases block 3 at 3 * BLOCK_SIZE. A
    // successful erase answers after eraseTime instead of replyDelay.
    if (parameters.size() == 1) {
        if (mode_ != Mode::RecoveryLoader) return refuse(Refusal::WrongMode);
        const unsigned number = parameters[0];
        // Sectors 0-3 hold the recovery loader itself.
        if (number < 4 || number >= INTERNAL_SECTOR_COUNT) return refuse(Refusal::OutOfRange);
        const Sector sector = *internalSector(number);
        internal_.erase(sector.address, sector.size);
    } else {
        if (mode_ != Mode::Diag) return refuse(Refusal::WrongMode);
        const std::uint32_t block = littleEndian(parameters);
        if (block >= BLOCK_COUNT) return refuse(Refusal::OutOfRange);
        external_.erase(block * BLOCK_SIZE, BLOCK_SIZE);
    }
    ++counters_.erases;
    return reply(RequestKind::Erase, config_.eraseTime);
}

DeviceModel::Outcome DeviceModel::serveWriteStart() {
    // Opens the session that WRITE requires and WRITE_END closes. The session is only allowed in a
    // mode with writable flash.
    if (!writableFlash()) return refuse(Refusal::WrongMode);
    writeSession_ = true;
    return reply(RequestKind::WriteStart, config_.replyDelay);
}

// The checks run in order (mode, session, length, region, erased), and the first one that fails
// decides the refusal.
DeviceModel::Outcome DeviceModel::serveWrite(ByteView parameters, ByteView data) {
    const Flash* flash = writableFlash();
    if (!flash) return refuse(Refusal::WrongMode);
    if (!writeSession_) return refuse(Refusal::NoSession);
    const std::uint32_t address = littleEndian(parameters.first(4));
    const std::uint32_t length = littleEndian(parameters.subspan(4, 4));
    if (length != WRITE_CHUNK || data.size() != WRITE_CHUNK) return refuse(Refusal::BadLength);
    // In the recovery loader only the APPL region is writable.
    const bool inRegion = flash == &internal_ ? address >= APPL_BEGIN && std::uint64_t{address} + length <= APPL_END
                                              : flash->contains(address, length);
    if (!inRegion) return refuse(Refusal::OutOfRange);
    // A chunk can only be written onto erased flash, so writing the same area twice needs an ERASE
    // in between.
    if (!flash->isErased(address, length)) return refuse(Refusal::NotErased);
    // writableFlash hands out a const pointer; flashOf maps it back to the writable member.
    flashOf(*flash).write(address, data);
    ++counters_.writes;
    return reply(RequestKind::Write, config_.replyDelay);
}

DeviceModel::Outcome DeviceModel::serveWriteEnd() {
    // WRITE_END does not check the mode, only that a session is open.
    if (!writeSession_) return refuse(Refusal::NoSession);
    writeSession_ = false;
    return reply(RequestKind::WriteEnd, config_.replyDelay);
}

// The flash the current mode writes: the internal one in the recovery loader,
// the external one in the diagnostic mode, none in the application.
const Flash* DeviceModel::writableFlash() const {
    switch (mode_) {
        case Mode::RecoveryLoader: return &internal_;
        case Mode::Diag: return &external_;
        case Mode::Application: return nullptr;
    }
    return nullptr;
}

// Compared by address: anything other than internal_ maps to external_.
Flash& DeviceModel::flashOf(const Flash& flash) { return &flash == &internal_ ? internal_ : external_; }

DeviceModel::Outcome DeviceModel::reply(RequestKind kind, Micros delay) const {
    // A successful reply is two bytes: the kind's response code, then 0x00.
    return Outcome{Bytes{responseCode(kind), 0x00}, delay, std::nullopt, false};
}

DeviceModel::Outcome DeviceModel::refuse(Refusal reason) {
    // A refusal is 0x00 followed by the reason. The reason is carried along so answer logs the
    // request as refused.
    return Outcome{Bytes{0x00, static_cast<Byte>(reason)}, config_.replyDelay, reason, false};
}

// Depending on the configuration, the device refuses openly or stays silent. Either way the
// refusal is recorded, so counters_.refusals counts silent ones too.
DeviceModel::Outcome DeviceModel::outOfMode() {
    if (config_.refuseOutOfModeRequests) return refuse(Refusal::WrongMode);
    return Outcome{{}, config_.replyDelay, Refusal::WrongMode, false};
}

DeviceModel::Outcome DeviceModel::silence() const { return Outcome{{}, config_.replyDelay, std::nullopt, false}; }

Bytes DeviceModel::infoReply() const {
    const InfoReplyShape& shape = config_.info;
    Bytes body(std::max(shape.length, STANDARD_INFO_LENGTH), 0x00);
    body[0] = responseCode(RequestKind::Info);
    // The mode byte is the configured override when there is one, otherwise the current mode's
    // value.
    body[2] = shape.modeByte.value_or(static_cast<Byte>(mode_));
    place(body, 4, "VELMOR-D1", 16);                    // model name
    place(body, 20, "VM24-0042-3117", 16);              // serial number
    place(body, FIRST_VERSION_OFFSET, shape.firstVersion, 4);
    place(body, 40, "0.85", 4);                         // recovery loader version
    place(body, 44, "2024-03-11", 12);                  // build date
    place(body, SECOND_VERSION_OFFSET, shape.secondVersion, 4);
    place(body, 60, "0.99", 4);                         // Wi-Fi module version
    // Cuts the 64-byte body to the configured length or pads it with zeros, so a short length also
    // cuts the later fields.
    body.resize(shape.length);
    return body;
}

// --- answering ----------------------------------------------------------------------

void DeviceModel::answer(const Outcome& outcome, RequestKind kind, std::size_t occurrence, LogEntry& entry,
                         std::vector<Action>& actions) {
    // Judged from the served outcome before any fault rule changes the reply. A faulted answer
    // therefore shows its original kind plus the fault text.
    entry.answer = outcome.reply.empty() ? Answer::Silent : outcome.refusal ? Answer::Refused : Answer::Replied;
    entry.refusal = outcome.refusal;
    if (outcome.refusal) ++counters_.refusals;

    Bytes reply = outcome.reply;
    Micros delay = outcome.delay;
    unsigned pieces = 1;
    Micros gap = DEFAULT_PIECE_GAP;
    Bytes stray;
    const FaultRule* vanish = nullptr;
    for (const FaultRule& rule : config_.faults) {
        // Only rules without a time that match this kind and occurrence apply, in configuration
        // order. Their effects combine, and a later Late or Pieces rule overrides an earlier one.
        if (rule.at || !rule.matches(kind, occurrence)) continue;
        entry.faults += (entry.faults.empty() ? "" : ",") + actionText(rule);
        switch (rule.action) {
            case FaultAction::Silent: reply.clear(); break;
            case FaultAction::Code:
                // On a silent request this creates a two-byte reply, so silence becomes an answer
                // with the rule's code.
                if (reply.empty()) reply = {rule.code, 0x00};
                reply[0] = rule.code;
                break;
            case FaultAction::Single:
                if (reply.size() > 1) reply.resize(1);
                break;
            case FaultAction::Late: delay = rule.delay; break;
            case FaultAction::Pieces:
                pieces = rule.pieces;
                gap = rule.gap;
                break;
            case FaultAction::Stray: stray.insert(stray.end(), rule.bytes.begin(), rule.bytes.end()); break;
            case FaultAction::Disappear: vanish = &rule; break;
        }
    }

    // A disappearing device sends nothing at all, not even stray bytes.
    if (vanish) {
        actions.push_back(Action{Action::Kind::Disappear, Micros{0}, {}});
        if (vanish->backAfter) actions.push_back(Action{Action::Kind::Reappear, *vanish->backAfter, {}});
    } else {
        // Stray bytes are queued first, with the same delay as the reply, so they arrive ahead of
        // it.
        if (!stray.empty()) actions.push_back(Action{Action::Kind::Send, delay, stray});
        // The piece count is capped at the reply size, so no piece is empty and an empty reply
        // sends nothing. Boundaries fall at i * size / count: a 64-byte reply in 3 pieces splits
        // at 0-21, 21-42 and 42-64, sent at delay, delay + gap and delay + 2 * gap.
        const std::size_t count = std::min<std::size_t>(pieces, reply.size());
        for (std::size_t i = 0; i < count; ++i) {
            const auto begin = reply.begin() + static_cast<std::ptrdiff_t>(i * reply.size() / count);
            const auto end = reply.begin() + static_cast<std::ptrdiff_t>((i + 1) * reply.size() / count);
            actions.push_back(Action{Action::Kind::Send, delay + gap * static_cast<long long>(i), Bytes(begin, end)});
        }
    }
    log_.push_back(std::move(entry));
    // Restarting comes after logging, so the entry keeps the mode the request was served in.
    if (outcome.restarts) restart(delay, vanish != nullptr, actions);
}

// The device restarts after a RESET: into the recovery loader when UPDATE armed
// it, else into the configured mode. Flash survives; a USB device re-enumerates.
void DeviceModel::restart(Micros replyAt, bool disappearedByFault, std::vector<Action>& actions) {
    // Flash content survives. The update arming, the write session and any half-finished
    // entry-text sequence do not.
    mode_ = updateArmed_ ? Mode::RecoveryLoader : config_.modeAfterReset;
    updateArmed_ = false;
    writeSession_ = false;
    awaitingSecondText_ = false;
    ++counters_.resets;
    // When a fault already made the device vanish, the configured disappearance after RESET is not
    // scheduled again.
    if (disappearedByFault || !config_.disappearOnReset) return;
    // Offsets are counted like the Send delays. A reply at 2 ms with after = 50 ms vanishes at 52
    // ms, and with backAfter = 1 s it reappears at 1052 ms.
    const Micros vanishAt = replyAt + config_.disappearOnReset->after;
    actions.push_back(Action{Action::Kind::Disappear, vanishAt, {}});
    if (config_.disappearOnReset->backAfter) {
        actions.push_back(Action{Action::Kind::Reappear, vanishAt + *config_.disappearOnReset->backAfter, {}});
    }
}

}  // namespace velmor::emulator
