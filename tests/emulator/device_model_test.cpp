/*
 * Drives the DeviceModel state machine through a test Bench and checks what it answers, logs and
 * stores. The areas covered are frame parsing across arbitrary splits of the byte stream, dropping
 * and resynchronising on garbage or stale partial frames, the two entry texts that lead to the
 * diagnostic mode, each request's answer in each mode, the flash erase and write rules, reset and
 * its disappear/reappear actions, and page handling inside Flash. Each case builds a fresh Bench
 * from a config, feeds bytes (optionally after a pause) and inspects the returned bytes or
 * actions, the log, the counters and the flash. Deadlines are probed with advanceTo exactly at and
 * one microsecond before them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/emulator/device_model.hpp"
#include "tests/emulator/model_bench.hpp"

namespace velmor::emulator {
namespace {

using namespace test;

// Collects the kinds of Request entries in log order and skips texts and drops, so a test can
// assert exactly which frames were taken as requests.
std::vector<RequestKind> loggedKinds(const DeviceModel& model) {
    std::vector<RequestKind> kinds;
    for (const LogEntry& entry : model.log()) {
        if (entry.type == EntryType::Request) kinds.push_back(entry.kind);
    }
    return kinds;
}

// Returns the Dropped entries in log order; each carries its dropReason and droppedBytes.
std::vector<LogEntry> dropped(const DeviceModel& model) {
    std::vector<LogEntry> entries;
    for (const LogEntry& entry : model.log()) {
        if (entry.type == EntryType::Dropped) entries.push_back(entry);
    }
    return entries;
}

// --- stream parsing --------------------------------------------------------------------

TEST(FrameParsing, AnswersAWriteOnlyOnceItsLastByteArrivesHoweverItIsCut) {
    // Each list gives the end offsets at which the frame is split into separate feeds; whatever
    // follows the last offset goes into the final exchange. A WRITE frame is 10 header bytes
    // (code, length, 8 parameter bytes) plus 2048 data bytes, 2058 in all, so {11, 1034, 2057}
    // leaves only the last byte for the exchange.
    const std::vector<std::vector<std::size_t>> cuts = {
        {},                         // one read
        {1},                        // the code alone first
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},  // the header byte by byte
        {2, 10},                    // header, parameters, data
        {11, 1034, 2057},           // inside the data, the last byte alone
    };
    // In the recovery loader the writes go to internal flash from APPL_BEGIN, and WRITE_START must
    // open the session that every WRITE needs.
    Bench bench(healthyConfig(Mode::RecoveryLoader));
    bench.exchange(WRITE_START);
    std::uint32_t address = APPL_BEGIN;
    for (const auto& cut : cuts) {
        // Each cut writes the next 2048-byte page, so no write lands on already written bytes and
        // is refused as not erased; the data is seeded with address >> 11, the page number.
        const Bytes frame = writeFrame(address, chunk(static_cast<Byte>(address >> 11)));
        std::size_t begin = 0;
        for (std::size_t end : cut) {
            // Every earlier piece must yield no action at all, because the model answers only once
            // the frame's final byte has arrived.
            EXPECT_TRUE(bench.feed(Bytes(frame.begin() + static_cast<long>(begin), frame.begin() + static_cast<long>(end))).empty())
                << "answered early, cut at " << end;
            begin = end;
        }
        // 0x39 0x00 is WRITE's success reply, whichever way the frame was cut.
        EXPECT_EQ(bench.exchange(Bytes(frame.begin() + static_cast<long>(begin), frame.end())), (Bytes{0x39, 0x00}))
            << "cuts " << cut.size();
        const Bytes written = bench.model.internalFlash().read(address, 2048);
        // The data starts at frame offset 10, right after the header.
        EXPECT_TRUE(std::equal(written.begin(), written.end(), frame.begin() + 10));
        address += 2048;
    }
    // No piece of any cut may have been counted as garbage or as a stale partial frame.
    EXPECT_TRUE(dropped(bench.model).empty());
}

TEST(FrameParsing, AnswersEveryFrameOfOneReadInOrder) {
    Bench bench(healthyConfig(Mode::RecoveryLoader));
    // Four frames concatenated into a single feed: the replies must come back concatenated in the
    // same order.
    Bytes stream = NULL_REQUEST;
    stream.insert(stream.end(), WRITE_START.begin(), WRITE_START.end());
    const Bytes erase = eraseSector(4);
    stream.insert(stream.end(), erase.begin(), erase.end());
    stream.insert(stream.end(), WRITE_END.begin(), WRITE_END.end());
    // NULL, WRITE_START, ERASE and WRITE_END answer 0x00, 0x38, 0x28 and 0x3A, each followed by
    // 0x00.
    EXPECT_EQ(bench.exchange(stream), (Bytes{0x00, 0x00, 0x38, 0x00, 0x28, 0x00, 0x3A, 0x00}));
    EXPECT_EQ(loggedKinds(bench.model), (std::vector<RequestKind>{RequestKind::Null, RequestKind::WriteStart,
                                                                   RequestKind::Erase, RequestKind::WriteEnd}));
}

TEST(FrameParsing, DropsAPartialFrameWhoseNextByteIsTooLate) {
    // INFO's code, then its length byte after a pause.
    for (const auto& [pause, answered] : {std::pair{ms(99), true}, std::pair{ms(100), false}}) {
        Bench bench;
        bench.feed(Bytes{0xF1});
        const std::vector<Action> actions = bench.feed(Bytes{0x00}, pause);
        EXPECT_EQ(!actions.empty(), answered) << pause.count();
        if (!answered) {
            // Two drops: 0xF1 by Timeout, then the late 0x00 alone, which is not a request code,
            // by UnknownCode.
            ASSERT_EQ(dropped(bench.model).size(), 2u);
            EXPECT_EQ(dropped(bench.model)[0].dropReason, DropReason::Timeout);
            EXPECT_EQ(dropped(bench.model)[1].dropReason, DropReason::UnknownCode);
            // The device is not wedged: the next request is answered.
            EXPECT_EQ(bench.exchange(INFO).at(0), 0xF9);
        }
    }
}

// In Diag, address 0 lies in external flash; only 1000 of the frame's 2058 bytes are fed, and no
// further byte follows.
TEST(FrameParsing, DropsAStalePartialWriteAtItsDeadlineWithoutFurtherBytes) {
    Bench bench(healthyConfig(Mode::Diag));
    bench.exchange(WRITE_START);
    const Bytes frame = writeFrame(0, chunk(1));
    bench.feed(Bytes(frame.begin(), frame.begin() + 1000));
    // The deadline is the last byte's time plus the 100 ms inter-byte timeout.
    ASSERT_EQ(bench.model.nextDeadline(), bench.now + ms(100));
    bench.model.advanceTo(bench.now + ms(100) - Micros{1});
    EXPECT_TRUE(dropped(bench.model).empty());
    // The drop happens at the deadline itself and is stamped with that time, not with the time of
    // the last byte.
    bench.model.advanceTo(bench.now + ms(100));
    ASSERT_EQ(dropped(bench.model).size(), 1u);
    EXPECT_EQ(dropped(bench.model)[0].droppedBytes, 1000u);
    EXPECT_EQ(dropped(bench.model)[0].at, bench.now + ms(100));
    // With the partial frame gone nothing is pending, so there is no further deadline.
    EXPECT_FALSE(bench.model.nextDeadline());
    // A request is counted only once its frame completes, so the abandoned WRITE never counts.
    EXPECT_EQ(bench.model.counters().received(RequestKind::Write), 0u);
}

// Garbage followed by a valid INFO. A code whose length byte is impossible is dropped and the
// length byte is retried as a code: "INFO with 5 parameters" drops 0xF1 and then 0x05 (2 bytes),
// while in "INFO's code twice" the second 0xF1 starts the real frame (1 byte). A printable code
// with a bad length becomes a text instead, so only 0x09 or 0x03 is dropped.
TEST(FrameParsing, ResynchronisesAfterUnknownCodesAndImpossibleLengths) {
    const struct {
        const char* name;
        Bytes garbage;
        std::size_t droppedBytes;
    } cases[] = {
        {"unknown codes", {0x00, 0x99, 0x13}, 3},
        {"INFO with 5 parameters", {0xF1, 0x05}, 2},
        {"INFO's code twice", {0xF1}, 1},
        {"ERASE with 9 parameters", {0x20, 0x09}, 1},  // ' ' is a text; 0x09 is dropped
        {"WRITE with 3 parameters", {0x31, 0x03}, 1},
    };
    for (const auto& c : cases) {
        Bench bench;
        Bytes stream = c.garbage;
        stream.insert(stream.end(), INFO.begin(), INFO.end());
        const Bytes reply = bench.exchange(stream);
        // A full 64-byte INFO reply and a single logged request show that none of the garbage was
        // taken for a request.
        ASSERT_EQ(reply.size(), 64u) << c.name;
        EXPECT_EQ(reply[0], 0xF9) << c.name;
        EXPECT_EQ(loggedKinds(bench.model), std::vector<RequestKind>{RequestKind::Info}) << c.name;
        EXPECT_EQ(bench.model.counters().droppedBytes, c.droppedBytes) << c.name;
    }
}

// In Diag the WRITE length must be 2048; 0x00 0x03 is the bad-length refusal.
TEST(FrameParsing, RefusesAWriteOfAnotherLength) {
    Bench bench(healthyConfig(Mode::Diag));
    bench.exchange(WRITE_START);
    // 1,024 data bytes follow and are consumed with the frame.
    EXPECT_EQ(bench.exchange(writeFrame(0, Bytes(1024, 0x11), 1024)), (Bytes{0x00, 0x03}));
    // 1 MiB is more than the device would wait for: refused after the parameters.
    EXPECT_EQ(bench.exchange(writeFrame(0, {}, 0x10'0000)), (Bytes{0x00, 0x03}));
    // After both refusals the stream is still in step, so INFO is answered.
    EXPECT_EQ(bench.exchange(INFO).at(0), 0xF9);
    // Neither refused WRITE touched the external flash, and since the refused frames' bytes were
    // consumed rather than dropped, the drop counter stays at zero.
    EXPECT_TRUE(bench.model.externalFlash().isErased(0, 4096));
    EXPECT_EQ(bench.model.counters().droppedBytes, 0u);
}

// --- texts and frames ------------------------------------------------------------------------

TEST(TextsAndFrames, APrintableRequestCodeStartsAFrameWhenALengthFollows) {
    // The second text and an ERASE (code ' ') in one read.
    Bench bench;
    // The second text and an ERASE block frame arrive 500 ms later in one feed. ERASE's code ' '
    // first extends the text; once its length byte follows, that byte opens a frame and the run
    // without it is judged as the text.
    bench.feed(bytesOf(TEXTS.first));
    Bytes stream = bytesOf(TEXTS.second);
    const Bytes erase = eraseBlock(5);
    stream.insert(stream.end(), erase.begin(), erase.end());
    // 0x28 means the block erase succeeded, which in the test table below it does only in Diag, so
    // the second text matched and switched the mode before the ERASE was served.
    EXPECT_EQ(sentBytes(bench.feed(stream, ms(500))), (Bytes{0x28, 0x00}));
    EXPECT_EQ(bench.model.mode(), Mode::Diag);
    EXPECT_EQ(bench.textMatches(), (std::vector<TextMatch>{TextMatch::First, TextMatch::Second}));
    const auto erases = bench.model.requests(RequestKind::Erase);
    ASSERT_EQ(erases.size(), 1u);
    // The ERASE parameters decode little-endian to block 5.
    EXPECT_EQ(erases[0].eraseTarget(), 5u);

    // "ab" then WRITE_START ('0', 0x00): a text and a frame.
    Bench recovery(healthyConfig(Mode::RecoveryLoader));
    // '0' is WRITE_START's code and 0x00 its length, so "ab" ends as a 2-byte text; in the
    // recovery loader texts are logged as Ignored.
    EXPECT_EQ(recovery.exchange(Bytes{'a', 'b', 0x30, 0x00}), (Bytes{0x38, 0x00}));
    EXPECT_EQ(recovery.textMatches(), std::vector<TextMatch>{TextMatch::Ignored});
    ASSERT_FALSE(recovery.model.log().empty());
    EXPECT_EQ(recovery.model.log().front().textLength, 2u);
}

// Each block is fed 500 ms after the previous one and settle lets the last pause end. Only the
// first text followed directly by the second, as separate texts, enters Diag. A frame or a wrong
// text in between breaks the pair, both texts without a pause form a single unmatched run, and a
// repeated first text keeps the model waiting for the second.
TEST(EntrySequence, EntersDiagOnlyOnTheFirstTextFollowedByTheSecond) {
    const Bytes first = bytesOf(TEXTS.first);
    const Bytes second = bytesOf(TEXTS.second);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    Bytes longer = second;
    longer.push_back('!');
    Bytes wrongSecond = second;
    // Changing one byte inside the second text makes it unmatched.
    wrongSecond[15] = '?';
    const struct {
        const char* name;
        Mode start;
        std::vector<Bytes> blocks;  // 500 ms apart
        Mode end;
        std::vector<TextMatch> matches;
    } cases[] = {
        {"right texts", Mode::Application, {first, second}, Mode::Diag, {TextMatch::First, TextMatch::Second}},
        {"right texts in diag", Mode::Diag, {first, second}, Mode::Diag, {TextMatch::First, TextMatch::Second}},
        {"in the recovery loader", Mode::RecoveryLoader, {first, second}, Mode::RecoveryLoader,
         {TextMatch::Ignored, TextMatch::Ignored}},
        {"second alone", Mode::Application, {second}, Mode::Application, {TextMatch::Unmatched}},
        {"wrong second", Mode::Application, {first, wrongSecond}, Mode::Application,
         {TextMatch::First, TextMatch::Unmatched}},
        {"wrong second resets", Mode::Application, {first, wrongSecond, second}, Mode::Application,
         {TextMatch::First, TextMatch::Unmatched, TextMatch::Unmatched}},
        {"second too long", Mode::Application, {first, longer}, Mode::Application,
         {TextMatch::First, TextMatch::Unmatched}},
        {"both without a pause", Mode::Application, {both}, Mode::Application, {TextMatch::Unmatched}},
        {"a frame between", Mode::Application, {first, INFO, second}, Mode::Application,
         {TextMatch::First, TextMatch::Unmatched}},
        {"first twice", Mode::Application, {first, first, second}, Mode::Diag,
         {TextMatch::First, TextMatch::First, TextMatch::Second}},
    };
    for (const auto& c : cases) {
        Bench bench(healthyConfig(c.start));
        for (const Bytes& block : c.blocks) bench.feed(block, ms(500));
        bench.settle();
        EXPECT_EQ(bench.model.mode(), c.end) << c.name;
        EXPECT_EQ(bench.textMatches(), c.matches) << c.name;
    }
}

// The second text is judged only when its 100 ms pause ends: at 99 ms the mode is unchanged, and
// at 100 ms it is Diag and diagEntries counts one entry.
TEST(EntrySequence, TheSecondTextCountsAtTheEndOfItsPause) {
    Bench bench;
    bench.feed(bytesOf(TEXTS.first));
    bench.feed(bytesOf(TEXTS.second), ms(500));
    EXPECT_EQ(bench.model.nextDeadline(), bench.now + ms(100));
    bench.model.advanceTo(bench.now + ms(99));
    EXPECT_EQ(bench.model.mode(), Mode::Application);
    bench.model.advanceTo(bench.now + ms(100));
    EXPECT_EQ(bench.model.mode(), Mode::Diag);
    EXPECT_EQ(bench.model.counters().diagEntries, 1u);
}

// --- requests in every mode ----------------------------------------------------------------------

TEST(Requests, AnswersEveryRequestAsItsModeAllows) {
    // Silence is nullopt and is compared as an empty reply through value_or.
    const std::optional<Bytes> silent;
    const struct {
        const char* name;
        Bytes request;
        std::optional<Bytes> application, recovery, diag;
    } cases[] = {
        {"UPDATE", UPDATE, silent, silent, Bytes{0xFB, 0x00}},
        {"RESET", RESET, Bytes{0xFC, 0x00}, Bytes{0xFC, 0x00}, Bytes{0xFC, 0x00}},
        {"WIFI_OTA", WIFI_OTA, silent, silent, Bytes{0xA9, 0x00}},
        {"WIFI_NORMAL", WIFI_NORMAL, silent, silent, Bytes{0xA8, 0x00}},
        {"WRITE_START", WRITE_START, Bytes{0x00, 0x01}, Bytes{0x38, 0x00}, Bytes{0x38, 0x00}},
        {"WRITE_END without a session", WRITE_END, Bytes{0x00, 0x02}, Bytes{0x00, 0x02}, Bytes{0x00, 0x02}},
        {"VERIFY", VERIFY, Bytes{0x00, 0x06}, Bytes{0x00, 0x06}, Bytes{0x00, 0x06}},
        {"NULL", NULL_REQUEST, Bytes{0x00, 0x00}, Bytes{0x00, 0x00}, Bytes{0x00, 0x00}},
        {"ERASE sector 7", eraseSector(7), Bytes{0x00, 0x01}, Bytes{0x28, 0x00}, Bytes{0x00, 0x01}},
        {"ERASE block 17", eraseBlock(17), Bytes{0x00, 0x01}, Bytes{0x00, 0x01}, Bytes{0x28, 0x00}},
        {"WRITE", writeFrame(0, chunk(3)), Bytes{0x00, 0x01}, Bytes{0x00, 0x02}, Bytes{0x00, 0x02}},
    };
    // Each request is sent on a fresh bench in each of the three modes. A refusal is 0x00 then a
    // reason code; the flash test names 0x01 wrong mode and 0x02 no session. Sector ERASE works
    // only in the recovery loader and block ERASE only in Diag. WRITE is refused for the wrong
    // mode in the application but for the missing session elsewhere.
    for (const auto& c : cases) {
        for (const auto& [mode, expected] : {std::pair{Mode::Application, c.application},
                                             std::pair{Mode::RecoveryLoader, c.recovery}, std::pair{Mode::Diag, c.diag}}) {
            Bench bench(healthyConfig(mode));
            EXPECT_EQ(bench.exchange(c.request), expected.value_or(Bytes{})) << c.name << " in " << modeName(mode);
        }
    }
}

// Byte 2 carries the mode's own byte, the version texts sit at offsets 36 and 56, and 0xF9 appears
// nowhere but byte 0.
TEST(Requests, InfoReplyCarriesTheModeAndTheVersionTexts) {
    for (const Mode mode : {Mode::Application, Mode::RecoveryLoader, Mode::Diag}) {
        Bench bench(healthyConfig(mode));
        const Bytes reply = bench.exchange(INFO);
        ASSERT_EQ(reply.size(), 64u);
        EXPECT_EQ(reply[0], 0xF9);
        EXPECT_EQ(reply[2], static_cast<Byte>(mode));
        EXPECT_EQ(Bytes(reply.begin() + 36, reply.begin() + 40), bytesOf("0.90"));
        EXPECT_EQ(Bytes(reply.begin() + 56, reply.begin() + 60), bytesOf("1.00"));
        EXPECT_EQ(std::count(reply.begin(), reply.end(), 0xF9), 1) << "only byte 0 is the response code";
    }

    // A length of 45 cuts the reply before the second version text at 56, so only the first is
    // checked; the mode byte is replaced by 7.
    DeviceConfig shaped = healthyConfig(Mode::Diag);
    shaped.info = InfoReplyShape{45, Byte{7}, "0.85", "0.99"};
    Bench bench(shaped);
    const Bytes reply = bench.exchange(INFO);
    ASSERT_EQ(reply.size(), 45u);
    EXPECT_EQ(reply[2], 7);
    EXPECT_EQ(Bytes(reply.begin() + 36, reply.begin() + 40), bytesOf("0.85"));
}

// With every option flipped, INFO is silent in the application, UPDATE and WIFI_OTA get the
// wrong-mode refusal instead of silence, and RESET is silent yet still restarts, into the
// configured Diag.
TEST(Requests, ConfiguredSilencesAndRefusals) {
    DeviceConfig config = healthyConfig();
    config.answerInfoInApplication = false;
    config.refuseOutOfModeRequests = true;
    config.answerReset = false;
    config.modeAfterReset = Mode::Diag;
    Bench bench(config);
    EXPECT_TRUE(bench.exchange(INFO).empty());
    EXPECT_EQ(bench.exchange(UPDATE), (Bytes{0x00, 0x01}));
    EXPECT_EQ(bench.exchange(WIFI_OTA), (Bytes{0x00, 0x01}));
    EXPECT_TRUE(bench.exchange(RESET).empty());
    EXPECT_EQ(bench.model.mode(), Mode::Diag) << "an unanswered RESET still restarts";
    EXPECT_EQ(bench.exchange(INFO).size(), 64u) << "INFO is answered outside the application";
}

// wifiOta and wifiNormal count only requests that are served, whereas received counts every logged
// request, including the one left silent in the application.
TEST(Requests, CountsTheWifiRequestsItServes) {
    Bench bench(healthyConfig(Mode::Diag));
    bench.exchange(WIFI_OTA);
    bench.exchange(WIFI_OTA);
    bench.exchange(WIFI_NORMAL);
    Bench application;
    application.exchange(WIFI_OTA);
    EXPECT_EQ(bench.model.counters().wifiOta, 2u);
    EXPECT_EQ(bench.model.counters().wifiNormal, 1u);
    EXPECT_EQ(application.model.counters().wifiOta, 0u);
    EXPECT_EQ(application.model.counters().received(RequestKind::WifiOta), 1u);
}

// --- flash ---------------------------------------------------------------------------------------

TEST(Flash, EraseAndWriteRules) {
    // One request and its expected reply; the steps run in order on one bench, so earlier steps
    // set up the state for later ones.
    struct Step {
        Bytes request;
        Bytes reply;
    };
    // The success replies of WRITE_START, ERASE, WRITE and WRITE_END.
    const Bytes ok38{0x38, 0x00}, ok28{0x28, 0x00}, ok39{0x39, 0x00}, ok3A{0x3A, 0x00};
    // The refusal reasons 0x01 to 0x05, named for these cases.
    const Bytes wrongMode{0x00, 0x01}, noSession{0x00, 0x02}, badLength{0x00, 0x03}, outOfRange{0x00, 0x04},
        notErased{0x00, 0x05};
    const struct {
        const char* name;
        Mode mode;
        OldContent old;
        std::vector<Step> steps;
    } cases[] = {
        {"erase then write", Mode::RecoveryLoader, OldContent::Random,
         {{WRITE_START, ok38}, {eraseSector(4), ok28}, {writeFrame(0x0801'0000, chunk(1)), ok39}, {WRITE_END, ok3A}}},
        {"write onto old firmware", Mode::RecoveryLoader, OldContent::Random,
         {{WRITE_START, ok38}, {writeFrame(0x0802'0000, chunk(1)), notErased}}},
        {"write twice", Mode::RecoveryLoader, OldContent::Erased,
         {{WRITE_START, ok38}, {writeFrame(0x0802'0000, chunk(1)), ok39}, {writeFrame(0x0802'0000, chunk(2)), notErased}}},
        {"write without WRITE_START", Mode::RecoveryLoader, OldContent::Erased,
         {{eraseSector(4), ok28}, {writeFrame(0x0801'0000, chunk(1)), noSession}}},
        {"write after WRITE_END", Mode::RecoveryLoader, OldContent::Erased,
         {{WRITE_START, ok38}, {WRITE_END, ok3A}, {writeFrame(0x0801'0000, chunk(1)), noSession}}},
        {"write into the loader", Mode::RecoveryLoader, OldContent::Erased,
         {{WRITE_START, ok38}, {writeFrame(0x0800'F800, chunk(1)), outOfRange}}},
        {"write across the end", Mode::RecoveryLoader, OldContent::Erased,
         {{WRITE_START, ok38}, {writeFrame(0x0807'FC00, chunk(1)), outOfRange}, {writeFrame(0x0807'F800, chunk(1)), ok39}}},
        {"external address in the loader", Mode::RecoveryLoader, OldContent::Erased,
         {{WRITE_START, ok38}, {writeFrame(0, chunk(1)), outOfRange}}},
        {"loader sectors and beyond", Mode::RecoveryLoader, OldContent::Erased,
         {{eraseSector(0), outOfRange}, {eraseSector(3), outOfRange}, {eraseSector(8), outOfRange}, {eraseSector(5), ok28}}},
        {"block erase in the loader", Mode::RecoveryLoader, OldContent::Erased, {{eraseBlock(0), wrongMode}}},
        {"short write", Mode::RecoveryLoader, OldContent::Erased,
         {{WRITE_START, ok38}, {writeFrame(0x0801'0000, Bytes(16, 0), 16), badLength}}},
        {"last block", Mode::Diag, OldContent::Erased,
         {{eraseBlock(511), ok28}, {eraseBlock(512), outOfRange}, {WRITE_START, ok38},
          {writeFrame(0x01FF'F800, chunk(1)), ok39}, {writeFrame(0x01FF'FC00, chunk(1)), outOfRange}}},
        {"internal address in diag", Mode::Diag, OldContent::Erased,
         {{WRITE_START, ok38}, {writeFrame(0x0801'0000, chunk(1)), outOfRange}}},
        {"sector erase in diag", Mode::Diag, OldContent::Erased, {{eraseSector(4), wrongMode}}},
        {"old external content", Mode::Diag, OldContent::Zeros,
         {{WRITE_START, ok38}, {writeFrame(0x1'0000, chunk(1)), notErased}, {eraseBlock(1), ok28},
          {writeFrame(0x1'0000, chunk(1)), ok39}}},
        {"application", Mode::Application, OldContent::Erased,
         {{WRITE_START, wrongMode}, {eraseSector(4), wrongMode}, {eraseBlock(0), wrongMode},
          {writeFrame(0, chunk(1)), wrongMode}}},
    };
    // The layout used below: internal sectors 0 to 3 belong to the loader, sector 4 starts at
    // 0x0801'0000, and the region ends at 0x0808'0000, so a 2048-byte write at 0x0807'FC00 crosses
    // its end. External blocks are 64 KiB, 512 of them, ending at 0x0200'0000.
    for (const auto& c : cases) {
        DeviceConfig config = healthyConfig(c.mode);
        // Both flashes start with the case's old content, so "not erased" refusals appear on
        // Random or Zeros content.
        config.internalContent = config.externalContent = c.old;
        Bench bench(config);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(bench.exchange(c.steps[i].request), c.steps[i].reply) << c.name << ", step " << i;
        }
    }
}

// Zeros as old content makes the erased range stand apart from its untouched neighbours; the 7 ms
// erase time becomes the delay of the single Send action.
TEST(Flash, EraseClearsExactlyItsSectorOrBlockAndTakesItsTime) {
    DeviceConfig config = healthyConfig(Mode::RecoveryLoader);
    config.internalContent = config.externalContent = OldContent::Zeros;
    config.eraseTime = ms(7);
    Bench bench(config);
    const std::vector<Action> actions = bench.feed(eraseSector(5));
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].delay, ms(7));
    const Flash& internal = bench.model.internalFlash();
    // Sector 5 spans 0x0802'0000 for 128 KiB; the byte just below it and the byte at 0x0804'0000
    // keep their zeros.
    EXPECT_TRUE(internal.isErased(0x0802'0000, 128 * 1024));
    EXPECT_EQ(internal.read(0x0801'FFFF, 1)[0], 0x00);
    EXPECT_EQ(internal.read(0x0804'0000, 1)[0], 0x00);

    // The same config starting in Diag, because block erase is allowed only there.
    Bench diag([&] {
        DeviceConfig c = config;
        c.startMode = Mode::Diag;
        return c;
    }());
    diag.exchange(eraseBlock(3));
    const Flash& external = diag.model.externalFlash();
    // Block 3 covers 0x3'0000 up to 0x3'FFFF.
    EXPECT_TRUE(external.isErased(0x3'0000, 0x1'0000));
    EXPECT_EQ(external.read(0x2'FFFF, 1)[0], 0x00);
    EXPECT_EQ(external.read(0x4'0000, 1)[0], 0x00);
}

TEST(Flash, WriteLandsAtItsAddressAndTheLogKeepsOnlyItsChecksum) {
    Bench bench(healthyConfig(Mode::Diag));
    // Block 0 is erased so the write at 0x800 is accepted; the flash around it must stay erased.
    bench.exchange(eraseBlock(0));
    bench.exchange(WRITE_START);
    const Bytes data = chunk(9);
    bench.exchange(writeFrame(0x800, data));
    const Bytes written = bench.model.externalFlash().read(0x800, 2048);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin()));
    EXPECT_TRUE(bench.model.externalFlash().isErased(0, 0x800));
    EXPECT_TRUE(bench.model.externalFlash().isErased(0x1000, 0x1000));

    // The log keeps the 8 parameter bytes (address and length) and the data's CRC-32, never the
    // data itself.
    const auto writes = bench.model.requests(RequestKind::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address(), 0x800u);
    EXPECT_EQ(writes[0].length(), 2048u);
    EXPECT_EQ(writes[0].dataChecksum, crc32(data));
    EXPECT_EQ(writes[0].parameters.size(), 8u);
    char expected[80];
    std::snprintf(expected, sizeof expected, "WRITE address=0x00000800 length=2048 crc32=%08x mode=diag replied",
                  crc32(data));
    EXPECT_EQ(describe(writes[0]), expected);
}

TEST(Flash, Crc32IsTheStandardOne) {
    // 0xCBF43926 is the well-known CRC-32 check value for "123456789".
    EXPECT_EQ(crc32(bytesOf("123456789")), 0xCBF4'3926u);
}

// --- reset -----------------------------------------------------------------------------------------

TEST(Reset, RestartsIntoTheModeItWasArmedFor) {
    // Two RESETs per case: UPDATE in Diag arms the recovery loader for the first restart only,
    // after which modeAfterReset applies again. UPDATE in the application is silent and arms
    // nothing.
    const struct {
        const char* name;
        Mode start;
        Mode afterReset;
        std::vector<Bytes> before;
        std::vector<Mode> modes;  // after each of two RESETs
    } cases[] = {
        {"diag after UPDATE", Mode::Diag, Mode::Application, {UPDATE}, {Mode::RecoveryLoader, Mode::Application}},
        {"diag without UPDATE", Mode::Diag, Mode::Application, {}, {Mode::Application, Mode::Application}},
        {"UPDATE refused in the application", Mode::Application, Mode::Application, {UPDATE},
         {Mode::Application, Mode::Application}},
        {"recovery loader", Mode::RecoveryLoader, Mode::Application, {}, {Mode::Application, Mode::Application}},
        {"configured restart mode", Mode::Application, Mode::Diag, {}, {Mode::Diag, Mode::Diag}},
    };
    for (const auto& c : cases) {
        DeviceConfig config = healthyConfig(c.start);
        config.modeAfterReset = c.afterReset;
        Bench bench(config);
        for (const Bytes& request : c.before) bench.exchange(request);
        std::vector<Mode> modes;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(bench.exchange(RESET), (Bytes{0xFC, 0x00})) << c.name;
            modes.push_back(bench.model.mode());
        }
        EXPECT_EQ(modes, c.modes) << c.name;
    }
}

// The write session is opened and sector 4 erased before writing, so the page is accepted before
// the reset.
TEST(Reset, KeepsTheFlashAndClosesTheWriteSession) {
    DeviceConfig config = healthyConfig(Mode::RecoveryLoader);
    config.modeAfterReset = Mode::RecoveryLoader;
    Bench bench(config);
    bench.exchange(WRITE_START);
    bench.exchange(eraseSector(4));
    const Bytes data = chunk(5);
    bench.exchange(writeFrame(0x0801'0000, data));
    bench.exchange(RESET);
    const Bytes kept = bench.model.internalFlash().read(0x0801'0000, 2048);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), data.begin()));
    // The reset kept the flash but closed the session, so the next write is refused with 0x02.
    EXPECT_EQ(bench.exchange(writeFrame(0x0801'0800, data)), (Bytes{0x00, 0x02}));
}

// Action delays count from the feed: Send at the 300 µs reply delay, Disappear 20 ms after the
// reply, and Reappear 1500 ms after the disappearance, hence 1520 ms plus 300 µs.
TEST(Reset, VanishesAndComesBackWhenConfigured) {
    using Kind = Action::Kind;
    const struct {
        const char* name;
        std::optional<ResetDisappearance> disappearance;
        std::vector<std::pair<Kind, Micros>> actions;
    } cases[] = {
        {"stays", std::nullopt, {{Kind::Send, Micros{300}}}},
        {"comes back", ResetDisappearance{ms(20), ms(1500)},
         {{Kind::Send, Micros{300}}, {Kind::Disappear, ms(20) + Micros{300}}, {Kind::Reappear, ms(1520) + Micros{300}}}},
        {"never comes back", ResetDisappearance{ms(20), std::nullopt},
         {{Kind::Send, Micros{300}}, {Kind::Disappear, ms(20) + Micros{300}}}},
    };
    for (const auto& c : cases) {
        DeviceConfig config = healthyConfig(Mode::Diag);
        config.disappearOnReset = c.disappearance;
        config.replyDelay = Micros{300};
        Bench bench(config);
        std::vector<std::pair<Kind, Micros>> actions;
        for (const Action& action : bench.feed(RESET)) actions.emplace_back(action.kind, action.delay);
        EXPECT_EQ(actions, c.actions) << c.name;
    }
}

}  // namespace
}  // namespace velmor::emulator

namespace velmor::emulator {
namespace {

// The flash keeps untouched pages unmade; what it reads must not show it.
TEST(FlashPages, ReadWriteAndEraseAcrossPageBoundaries) {
    // Four pages with Random old content from seed 3, so untouched bytes are not 0xFF.
    constexpr std::uint32_t base = 0x1000'0000;
    constexpr std::uint32_t page = Flash::PAGE_SIZE;
    Flash flash(base, 4 * page, OldContent::Random, 3);
    const Bytes before = flash.readAll();
    EXPECT_EQ(flash.readAll(), before) << "old content is the same on every read";
    EXPECT_FALSE(flash.isErased(base, page));

    const Bytes data(100, 0x42);
    // The 100 bytes start 50 before the end of page 0, so they straddle the boundary into page 1.
    flash.write(base + page - 50, data);
    Bytes expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + page - 50);
    EXPECT_EQ(flash.readAll(), expected);

    // The erase runs from offset page-16 to page+8176, beginning inside page 0.
    flash.erase(base + page - 16, 8192);
    std::fill(expected.begin() + page - 16, expected.begin() + page + 8176, 0xFF);
    EXPECT_TRUE(flash.isErased(base + page - 16, 8192));
    // The byte just before the erased range keeps its random old content.
    EXPECT_FALSE(flash.isErased(base + page - 17, 1));
    EXPECT_EQ(flash.readAll(), expected) << "a partial erase leaves the rest of its pages";

    flash.erase(base + 2 * page, page);
    std::fill(expected.begin() + 2 * page, expected.begin() + 3 * page, 0xFF);
    EXPECT_EQ(flash.readAll(), expected);
    // The checksum over the whole flash must equal the CRC-32 of what readAll is expected to
    // return.
    EXPECT_EQ(flash.checksum(base, 4 * page), crc32(expected));
    // A read that starts at the last byte and asks for two runs one past the end and throws.
    EXPECT_THROW(flash.read(base + 4 * page - 1, 2), std::out_of_range);
}

}  // namespace
}  // namespace velmor::emulator
