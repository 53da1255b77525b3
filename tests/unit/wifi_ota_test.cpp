/*
 * Drives WiFiOta on the simulated bench, first through its single exchanges (an INFO reply parsed
 * into flags, mode and notices, the reset, and the WIFI_OTA request with its one-second wait),
 * then through whole runs. The run tests hand the scripted device a list of INFO replies. They
 * then check the progress records, the kinds of frame sent, the order of records and frames, and
 * the simulated time of each, so every road the INFO replies choose is pinned down.
 */
#include <gtest/gtest.h>

#include "tests/sim/procedure_bench.hpp"
#include "wifi_tools/wifi_ota.hpp"

namespace velmor {
namespace {

using namespace sim;
using K = FrameKind;

// Only the program name changes; the device path stays as the second argument.
struct WiFiOtaBench : ProcedureBench<WiFiOta> {
    WiFiOtaBench() { arguments[0] = "velmor_update_wifi_1"; }
};

Bytes withTexts(Byte mode, bool first, bool second, std::size_t size = 64) {
    return InfoReply{.size = size, .mode = mode, .firstText = first, .secondText = second}.bytes();
}

// Each version text sets its flag and prints one notice, even when getInfo fails on mode 0. A
// 45-byte reply cannot hold the second text, so that flag stays false. A reply starting with
// UPDATE's code 0xFB sets no flag and prints nothing, and three bytes are enough to read mode 2.
TEST(WiFiOtaInfo, TestsEachVersionTextOnItsOwnFlagFirstThenRecord) {
    const struct {
        const char* name;
        Bytes reply;
        bool result;
        bool aType;
        bool bDashType;
        int notices;
        std::int64_t mode;
    } cases[] = {
        {"both texts, DIAG", withTexts(2, true, true, 60), true, true, true, 2, 2},
        {"second text only", withTexts(2, false, true, 60), true, false, true, 1, 2},
        {"45 bytes, first text, recovery loader", withTexts(1, true, false, 45), true, true, false, 1, 1},
        {"45 bytes cannot hold the second text", withTexts(2, false, true, 45), true, false, false, 0, 2},
        {"both texts and mode 0", withTexts(0, true, true), false, true, true, 2, 0},
        {"UPDATE's code first", InfoReply{.first = 0xFB, .firstText = true, .secondText = true}.bytes(), false, false,
         false, 0, 0},
        {"3 bytes", Bytes{0xF9, 0x77, 2}, true, false, false, 0, 2},
    };
    for (const auto& c : cases) {
        WiFiOtaBench bench;
        bench.rig.device.setResponder([&](const Bytes&, std::size_t) { return sim::reply(c.reply); });
        WiFiOta link(bench.rig.environment());
        static_cast<SerialLink&>(link).setSerialPort(bench.rig.ports.portForPath(sim::DEVICE_PATH));
        EXPECT_EQ(link.getInfo(), c.result) << c.name;
        EXPECT_EQ(link.aType, c.aType) << c.name;
        EXPECT_EQ(link.bDashType, c.bDashType) << c.name;
        std::string notices;
        // The output must be exactly this many notices, so getInfo itself writes no progress
        // record.
        for (int i = 0; i < c.notices; ++i) notices += "#A1*\n";
        EXPECT_EQ(bench.rig.output.joined(), notices)
            << c.name;
        EXPECT_EQ(link.protocol_mode, c.mode) << c.name;
    }
}

TEST(WiFiOtaReset, EmptiesTheBufferBeforeItSends) {
    WiFiOtaBench bench;
    bench.rig.device.setResponder([](const Bytes&, std::size_t) { return sim::reply({0xFC, 0x00}); });
    WiFiOta link(bench.rig.environment());
    link.setSerialPort(bench.rig.ports.portForPath(sim::DEVICE_PATH));
    // These stale bytes must be gone once reset returns: the buffer then holds only the device's
    // reply, the one frame sent is F4 00, and the exchange leaves the clock at 500 ms.
    link.receiveBuffer = {1, 2, 3};
    EXPECT_TRUE(link.reset());
    EXPECT_EQ(link.receiveBuffer, (Bytes{0xFC, 0x00}));
    EXPECT_EQ(bench.rig.frames(), std::vector<Bytes>{(Bytes{0xF4, 0x00})});
    EXPECT_EQ(bench.rig.loop.now(), ms(500));
}

// WIFI_OTA goes out as A1 00 and is accepted only when at least two bytes starting with A9 arrive
// within 1000 ms: a reply at 999 ms passes, one at 1001 ms fails.
TEST(WiFiOtaRequest, IsAcceptedOnlyAsTwoOrMoreBytesWithItsResponseCodeFirstWithinASecond) {
    const struct {
        sim::Reaction reaction;
        bool accepted;
    } cases[] = {
        {sim::reply({0xA9, 0x13}), true},
        {sim::reply({0xA9, 0x00, 0x01, 0x02}), true},
        {sim::reply({0xA9}), false},
        {sim::reply({0xA8, 0x00}), false},
        {sim::reply({0xA9, 0x00}, ms(999)), true},
        {sim::reply({0xA9, 0x00}, ms(1001)), false},
        {sim::silence(), false},
    };
    for (const auto& c : cases) {
        WiFiOtaBench bench;
        bench.rig.device.setResponder([&](const Bytes&, std::size_t) { return c.reaction; });
        WiFiOta link(bench.rig.environment());
        link.setSerialPort(bench.rig.ports.portForPath(sim::DEVICE_PATH));
        EXPECT_EQ(link.setWiFiOTA(), c.accepted);
        EXPECT_EQ(bench.rig.frames(), std::vector<Bytes>{(Bytes{0xA1, 0x00})});
        // Every case ends at exactly 1000 ms, so the request waits the full second even after a
        // good reply.
        EXPECT_EQ(bench.rig.loop.now(), ms(1000));
    }
}

// The INFO replies are used in order, one per INFO frame, and NO_REPLY leaves that frame
// unanswered. With mode 1 in the first reply the run ends at record 5 and sends nothing more. A
// mode-0 or unanswered first reply adds two TEXT frames, while mode 2 skips them. Once a first
// version text is seen, even only in the first reply, no WIFI_OTA frame is sent and the run ends a
// second sooner. Mode 1 in the second reply does not stop it.
TEST(WiFiOtaProcedure, TakesTheRoadTheDevicesInformationCallsFor) {
    const Bytes aTypeDiag = withTexts(2, true, false);
    const Bytes bDashDiag = withTexts(2, false, true);
    const struct {
        const char* name;
        std::vector<Bytes> infoReplies;
        std::optional<sim::Reaction> wifiOtaAnswer;
        std::vector<int> records;
        std::vector<K> frames;
        bool result;
        Micros endsAt;
    } cases[] = {
        {"recovery loader", {infoReply(1)}, {}, {3, 4, 5}, {K::Info}, false, ms(2500)},
        {"unknown, no first text", {NO_REPLY, bDashDiag}, {}, {3, 4, 5, 6, 7, 8},
         {K::Info, K::Text, K::Text, K::Info, K::WiFiOta}, true, ms(5000)},
        {"unknown, first text", {withTexts(0, true, false), infoReply(2)}, {}, {3, 4, 5, 6, 7, 8},
         {K::Info, K::Text, K::Text, K::Info}, true, ms(4000)},
        {"diagnostic mode, no first text", {infoReply(2)}, {}, {3, 4, 6, 7, 8}, {K::Info, K::Info, K::WiFiOta}, true,
         ms(4500)},
        {"diagnostic mode, first text", {aTypeDiag}, {}, {3, 4, 6, 7, 8}, {K::Info, K::Info}, true, ms(3500)},
        {"first text only in the first reply", {aTypeDiag, infoReply(2)}, {}, {3, 4, 6, 7, 8}, {K::Info, K::Info},
         true, ms(3500)},
        {"second INFO unanswered", {NO_REPLY, NO_REPLY}, {}, {3, 4, 5, 6}, {K::Info, K::Text, K::Text, K::Info}, false,
         ms(4000)},
        {"second INFO unanswered in diagnostic mode", {infoReply(2), NO_REPLY}, {}, {3, 4, 6}, {K::Info, K::Info},
         false, ms(3500)},
        {"second INFO reports the recovery loader", {NO_REPLY, infoReply(1)}, {}, {3, 4, 5, 6, 7, 8},
         {K::Info, K::Text, K::Text, K::Info, K::WiFiOta}, true, ms(5000)},
        {"WIFI_OTA refused", {infoReply(2)}, sim::reply({0xA8, 0x00}), {3, 4, 6, 7},
         {K::Info, K::Info, K::WiFiOta}, false, ms(4500)},
        {"WIFI_OTA answered late", {NO_REPLY, infoReply(2)}, sim::reply({0xA9, 0x00}, ms(1200)), {3, 4, 5, 6, 7},
         {K::Info, K::Text, K::Text, K::Info, K::WiFiOta}, false, ms(5000)},
    };
    for (const auto& c : cases) {
        WiFiOtaBench bench;
        // Only the WIFI_OTA answer is replaced; returning nullopt leaves every other frame to the
        // healthy device.
        bench.device.infoReplies = c.infoReplies;
        if (c.wifiOtaAnswer) {
            bench.device.misbehaviour = [&](const Bytes&, K kind, std::size_t) -> std::optional<sim::Reaction> {
                if (kind == K::WiFiOta) return *c.wifiOtaAnswer;
                return std::nullopt;
            };
        }
        EXPECT_EQ(bench.run(), c.result) << c.name;
        EXPECT_EQ(bench.progress(), c.records) << c.name;
        EXPECT_EQ(bench.kinds(), c.frames) << c.name << ": " << describe(bench.kinds());
        EXPECT_EQ(bench.rig.loop.now(), c.endsAt) << c.name;
        // No run, failing or not, closes the port.
        for (const auto& event : bench.rig.ports.events()) EXPECT_NE(event.kind, sim::PortEvent::Kind::Closed) << c.name;
    }
}

TEST(WiFiOtaProcedure, EveryRoadKeepsItsOrderAndItsPace) {
    const Bytes aTypeUnknown = withTexts(0, true, false);
    const Bytes aTypeDiag = withTexts(2, true, false);
    const struct {
        const char* name;
        std::vector<Bytes> infoReplies;
        // Records and frames in the one order they happened.
        std::vector<std::string> journal;
        // Each moment names a journal entry, which of its occurrences counts from 0, and the
        // simulated time at which it must happen.
        std::vector<Moment> moments;
    } roads[] = {
        // Record 5 follows the entry sequence's second text, record 6 the pause
        // after it; record 7 stands before WIFI_OTA, record 8 after its second.
        {"mode unknown after the first INFO, no first text",
         {NO_REPLY, infoReply(2)},
         {"#P3*", "INFO", "#P4*", "TEXT", "TEXT", "#P5*", "#P6*", "INFO", "#P7*", "WIFI_OTA", "#P8*"},
         {{"#P3*", 0, ms(0)}, {"INFO", 0, ms(1000)}, {"#P4*", 0, ms(1500)}, {"TEXT", 0, ms(2500)},
          {"TEXT", 1, ms(3000)}, {"#P5*", 0, ms(3000)}, {"#P6*", 0, ms(3500)}, {"INFO", 1, ms(3500)},
          {"#P7*", 0, ms(4000)}, {"WIFI_OTA", 0, ms(4000)}, {"#P8*", 0, ms(5000)}}},
        {"mode unknown after the first INFO, first text",
         {aTypeUnknown, infoReply(2)},
         {"#P3*", "INFO", "#A1*", "#P4*", "TEXT", "TEXT", "#P5*", "#P6*", "INFO", "#P7*", "#P8*"},
         {{"#A1*", 0, ms(1500)}, {"#P5*", 0, ms(3000)}, {"#P7*", 0, ms(4000)}, {"#P8*", 0, ms(4000)}}},
        // No entry sequence and no record 5: record 6 comes half a second
        // after the pause that follows the first INFO.
        {"diagnostic mode, no first text",
         {infoReply(2)},
         {"#P3*", "INFO", "#P4*", "#P6*", "INFO", "#P7*", "WIFI_OTA", "#P8*"},
         {{"#P3*", 0, ms(0)}, {"INFO", 0, ms(1000)}, {"#P4*", 0, ms(1500)}, {"#P6*", 0, ms(3000)},
          {"INFO", 1, ms(3000)}, {"#P7*", 0, ms(3500)}, {"WIFI_OTA", 0, ms(3500)}, {"#P8*", 0, ms(4500)}}},
        {"diagnostic mode, first text",
         {aTypeDiag},
         {"#P3*", "INFO", "#A1*", "#P4*", "#P6*", "INFO", "#A1*", "#P7*", "#P8*"},
         {{"#P6*", 0, ms(3000)}, {"#A1*", 1, ms(3500)}, {"#P8*", 0, ms(3500)}}},
        // Record 5 after the pause, and nothing sent after the first INFO.
        {"recovery loader", {infoReply(1)}, {"#P3*", "INFO", "#P4*", "#P5*"},
         {{"#P4*", 0, ms(1500)}, {"#P5*", 0, ms(2500)}}},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        WiFiOtaBench bench;
        bench.device.infoReplies = road.infoReplies;
        (void)bench.run();
        // Version notices are part of this journal, so their place among the records is checked
        // too.
        EXPECT_EQ(bench.journal(), road.journal);
        for (const Moment& moment : road.moments) {
            // In the diagnostic road without a first text, for example, record 3 comes at 0 ms and
            // the first INFO at 1000 ms. Record 4 follows at 1500 ms, record 6 and the second INFO
            // together at 3000 ms, record 7 and WIFI_OTA at 3500 ms, and record 8 at 4500 ms.
            EXPECT_EQ(bench.when(moment.entry, moment.ordinal), moment.at) << moment.entry << " #" << moment.ordinal;
        }
    }
}

// The first reply, mode 0 with only the second text, prints one notice and leads to record 5. The
// second, mode 2 with both texts, prints two notices and sets aType, so no WIFI_OTA frame is sent
// and the run still succeeds.
TEST(WiFiOtaProcedure, PrintsUpToTwoNoticesPerInfoBetweenItsRecords) {
    WiFiOtaBench bench;
    bench.device.infoReplies = {withTexts(0, false, true), withTexts(2, true, true)};
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.lines(), (std::vector<std::string>{"#P3*", "#A1*", "#P4*", "#P5*", "#P6*", "#A1*", "#A1*", "#P7*",
                                                       "#P8*"}));
    EXPECT_TRUE(bench.link->aType);
    EXPECT_TRUE(bench.link->bDashType);
    EXPECT_EQ(bench.framesOf(K::WiFiOta).size(), 0u);
}

// The second INFO's reply arrives twice, at 100 ms and at 700 ms. On this road WIFI_OTA is sent
// 500 ms after INFO, so the second copy lands inside its wait; it starts with F9 rather than A9,
// so it is not taken as acceptance and record 8 never comes.
TEST(WiFiOtaProcedure, ALateInfoAnswerInTheWiFiWindowFailsTheRequest) {
    WiFiOtaBench bench;
    bench.device.infoReplies = {infoReply(2), NO_REPLY};
    bench.device.misbehaviour = [&](const Bytes&, K kind, std::size_t n) -> std::optional<sim::Reaction> {
        if (kind == K::Info && n == 1) return sim::replyInPieces({{ms(100), {0xF9, 0x00, 0x02}}, {ms(700), {0xF9, 0x00, 0x02}}});
        if (kind == K::WiFiOta) return sim::silence();
        return std::nullopt;
    };
    EXPECT_FALSE(bench.run());
    EXPECT_EQ(bench.progress(), (std::vector<int>{3, 4, 6, 7}));
}

// With only the program name and no device path, records 3 to 6 still print, the run fails, and no
// port event is recorded at all.
TEST(WiFiOtaProcedure, WithoutADevicePrintsThrough6AndFails) {
    WiFiOtaBench bench;
    bench.arguments = {"velmor_update_wifi_1"};
    EXPECT_FALSE(bench.run());
    EXPECT_EQ(bench.progress(), (std::vector<int>{3, 4, 5, 6}));
    EXPECT_TRUE(bench.rig.ports.events().empty());
}

}  // namespace
}  // namespace velmor
