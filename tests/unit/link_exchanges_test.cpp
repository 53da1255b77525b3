/*
 * Exercises ProbeLink's command exchanges against a SimRig with a scripted device and a virtual
 * clock. getInfo, update and reset each send one two-byte frame and then wait a fixed 500 ms,
 * judging whatever arrived in that window. getInfo also sets protocol_mode and may write a notice
 * record. sendMagicCode sends the two entry texts and clears the buffer. reportProgress and
 * reportError write records to the rig's output.
 */
#include <gtest/gtest.h>

#include "tests/sim/device_scripts.hpp"
#include "tests/sim/probe_link.hpp"
#include "tests/sim/sim_rig.hpp"

namespace velmor {
namespace {

using sim::Micros;
using sim::ms;
using sim::SimRig;
using sim::InfoReply;
using sim::ProbeLink;

// A link whose port is open on the rig's device, at virtual time 0.
struct OpenLink {
    // rig is declared before link because link is built from rig.environment(), and members are
    // built in declaration order.
    SimRig rig;
    ProbeLink link{rig.environment()};
    OpenLink() {
        link.applyDevicePathRule();
        link.openPort();
    }
    // The responder ignores the frame and its index and sends the same reply, after delay, to
    // every block.
    void answerEveryBlockWith(Bytes reply, Micros delay = ms(1)) {
        rig.device.setResponder([reply, delay](const Bytes&, std::size_t) { return sim::reply(reply, delay); });
    }
};

// A reply passes only with 0xF9 first, at least three bytes and a mode of 1 or 2. A complete text
// field in a longer reply also writes the notice, even when mode 0 fails the exchange; a text cut
// short writes none.
TEST(InfoExchange, JudgesTheReplyThatArrivedDuringItsWait) {
    const struct {
        const char* name;
        std::optional<Bytes> reply;
        bool result;
        std::int64_t mode;  // protocol_mode afterwards, from "UNKNOWN"
        bool notice;
    } cases[] = {
        {"no reply", std::nullopt, false, 0, false},
        {"two bytes", Bytes{0xF9, 0x00}, false, 0, false},
        {"three bytes, recovery loader", Bytes{0xF9, 0x55, 1}, true, 1, false},
        {"three bytes, diagnostic mode", Bytes{0xF9, 0x55, 2}, true, 2, false},
        {"mode 0", Bytes{0xF9, 0x00, 0}, false, 0, false},
        {"mode 3", Bytes{0xF9, 0x00, 3}, false, 0, false},
        {"UPDATE's response code", InfoReply{.first = 0xFB, .firstText = true}.bytes(), false, 0, false},
        {"60 bytes, both texts", InfoReply{.size = 60, .firstText = true, .secondText = true}.bytes(), true, 2, true},
        {"60 bytes, second text only", InfoReply{.size = 60, .secondText = true}.bytes(), true, 2, true},
        {"45 bytes, first text", InfoReply{.size = 45, .mode = 1, .firstText = true}.bytes(), true, 1, true},
        {"45 bytes, no text", InfoReply{.size = 45}.bytes(), true, 2, false},
        {"59 bytes, second text cut short", InfoReply{.size = 59, .secondText = true}.bytes(), true, 2, false},
        {"39 bytes, first text cut short", InfoReply{.size = 39, .firstText = true}.bytes(), true, 2, false},
        {"text and mode 0", InfoReply{.mode = 0, .firstText = true}.bytes(), false, 0, true},
    };
    for (const auto& c : cases) {
        OpenLink bench;
        if (c.reply) bench.answerEveryBlockWith(*c.reply);
        EXPECT_EQ(bench.link.getInfo(), c.result) << c.name;
        EXPECT_EQ(bench.link.protocol_mode, c.mode) << c.name;
        EXPECT_EQ(bench.rig.output.joined(), c.notice ? "#A1*\n" : "") << c.name;
        EXPECT_EQ(bench.rig.frames(), std::vector<Bytes>{(Bytes{0xF1, 0x00})}) << c.name;
        // Every case ends at exactly 500 ms, because the wait never ends early.
        EXPECT_EQ(bench.rig.loop.now(), ms(500)) << c.name;
    }
}

TEST(InfoExchange, FirstTextWithALastByteOffIsNoText) {
    OpenLink bench;
    Bytes reply = InfoReply{.size = 50, .firstText = true}.bytes();
    // With the last byte of the first text changed, it no longer counts as text: the exchange
    // succeeds but no notice is written.
    reply[39] = 0x31;
    bench.answerEveryBlockWith(reply);
    EXPECT_TRUE(bench.link.getInfo());
    EXPECT_EQ(bench.rig.output.joined(), "");
}

TEST(InfoExchange, AFailedExchangeLeavesTheModeAnEarlierOneSet) {
    OpenLink bench;
    bench.rig.device.setResponder([](const Bytes&, std::size_t index) {
        return index == 0 ? sim::reply(Bytes{0xF9, 0, 2}) : sim::silence();
    });
    EXPECT_TRUE(bench.link.getInfo());
    EXPECT_FALSE(bench.link.getInfo());
    // protocol_mode keeps the 2 from the first exchange, since a failure does not reset it.
    EXPECT_EQ(bench.link.protocol_mode, 2);
}

TEST(InfoExchange, EmptiesTheBufferFirstAndCountsAnyBytesOfItsWaitAsItsReply) {
    OpenLink bench;
    bench.link.receiveBuffer = {0xF9, 0x00, 0x02};
    // A late answer to something earlier, landing in the window, is taken as the reply.
    bench.rig.device.sendAt(ms(100), Bytes{0xFB, 0x00, 0x02});
    // The preloaded 0xF9 reply is cleared before the wait. The 0xFB bytes at 100 ms are then
    // judged as the reply, and the exchange fails.
    EXPECT_FALSE(bench.link.getInfo());
    EXPECT_EQ(bench.link.receiveBuffer, (Bytes{0xFB, 0x00, 0x02}));
}

TEST(InfoExchange, AReplyInPiecesIsJoinedAndAReplyAfterTheWaitIsNotSeen) {
    OpenLink bench;
    bench.rig.device.setResponder([](const Bytes&, std::size_t index) {
        // Pieces at 1, 200 and 499 ms all land in the window and join into F9 00 01, giving mode
        // 1. A delay of 501 ms puts the second reply past the end of its 500 ms window.
        if (index == 0) return sim::replyInPieces({{ms(1), Bytes{0xF9}}, {ms(200), Bytes{0x00}}, {ms(499), Bytes{0x01}}});
        return sim::reply(Bytes{0xF9, 0x00, 0x02}, ms(501));
    });
    EXPECT_TRUE(bench.link.getInfo());
    EXPECT_EQ(bench.link.protocol_mode, 1);
    EXPECT_FALSE(bench.link.getInfo());
    EXPECT_EQ(bench.link.protocol_mode, 1);
}

TEST(InfoExchange, WithoutAPortSendsNothingAndStillWaits) {
    SimRig rig;
    ProbeLink link(rig.environment({"prog"}));
    link.applyDevicePathRule();
    link.openPort();
    link.receiveBuffer = {0xF9, 0x00, 0x02};
    // The preloaded reply is cleared first, so getInfo fails. Each of the three exchanges still
    // takes 500 ms, 1500 ms in all, and reset still returns true.
    EXPECT_FALSE(link.getInfo());
    EXPECT_FALSE(link.update());
    EXPECT_TRUE(link.reset());
    EXPECT_EQ(rig.loop.now(), ms(1500));
    EXPECT_TRUE(rig.ports.events().empty());
}

TEST(UpdateExchange, WantsTwoBytesWithItsResponseCodeFirst) {
    const struct {
        std::optional<Bytes> reply;
        bool result;
    } cases[] = {
        {std::nullopt, false},          {Bytes{0xFB}, false},          {Bytes{0xFB, 0x00}, true},
        {Bytes{0xFB, 0xEE, 0x01}, true}, {Bytes{0xF9, 0x00, 0x02}, false}, {Bytes{0xFC, 0x00}, false},
    };
    for (const auto& c : cases) {
        OpenLink bench;
        if (c.reply) bench.answerEveryBlockWith(*c.reply);
        // Two bytes with 0xFB first pass. A single byte, or INFO's or RESET's response code first,
        // fails.
        EXPECT_EQ(bench.link.update(), c.result);
        EXPECT_EQ(bench.rig.frames(), std::vector<Bytes>{(Bytes{0xF3, 0x00})});
        EXPECT_EQ(bench.rig.loop.now(), ms(500));
    }
}

TEST(ResetExchange, KeepsWhatTheBufferHeldAndAppendsTheAnswerBehindIt) {
    for (const std::optional<Bytes>& answer : {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{0xFC, 0x00}}}) {
        OpenLink bench;
        if (answer) bench.answerEveryBlockWith(*answer, ms(3));
        bench.link.receiveBuffer = {0x11, 0x22};
        // reset returns true whether or not an answer comes.
        EXPECT_TRUE(bench.link.reset());
        Bytes expected{0x11, 0x22};
        if (answer) expected.insert(expected.end(), answer->begin(), answer->end());
        EXPECT_EQ(bench.link.receiveBuffer, expected);
        EXPECT_EQ(bench.rig.frames(), std::vector<Bytes>{(Bytes{0xF4, 0x00})});
        EXPECT_EQ(bench.rig.loop.now(), ms(500));
    }
}

TEST(ExchangeWait, LastsItsWholeTimeEvenWhenTheReplyComesInTheFirstMillisecond) {
    OpenLink bench;
    bench.answerEveryBlockWith(Bytes{0xF9, 0x00, 0x02}, Micros{0});
    EXPECT_TRUE(bench.link.getInfo());
    EXPECT_EQ(bench.rig.loop.now(), ms(500));
}

TEST(EntrySequence, SendsBothTextsHalfASecondApartAndThrowsAwayWhatCameBack) {
    OpenLink bench;
    bench.link.receiveBuffer = {1, 2, 3};
    // The device answers each text at once; only what follows the second text survives.
    bench.answerEveryBlockWith(Bytes{0x7A}, ms(2));
    bench.link.sendMagicCode();

    const auto& frames = bench.rig.device.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, sim::textBytes("Qz"));
    EXPECT_EQ(frames[0].at, ms(0));
    EXPECT_EQ(frames[1].bytes, sim::textBytes("k3Y-entry/Seq:42"));
    EXPECT_EQ(frames[1].at, ms(500));
    EXPECT_EQ(bench.rig.loop.now(), ms(500)) << "no wait after the second text";
    EXPECT_TRUE(bench.link.receiveBuffer.empty());
    // sendMagicCode writes no record.
    EXPECT_TRUE(bench.rig.output.records().empty());
}

TEST(EntrySequence, WithoutAPortStillTakesHalfASecondAndEmptiesTheBuffer) {
    SimRig rig;
    ProbeLink link(rig.environment({"prog"}));
    link.receiveBuffer = {1};
    link.sendMagicCode();
    EXPECT_EQ(rig.loop.now(), ms(500));
    EXPECT_TRUE(link.receiveBuffer.empty());
    EXPECT_TRUE(rig.ports.events().empty());
}

TEST(Records, ReportProgressAndReportErrorWriteWholeRecords) {
    SimRig rig;
    ProbeLink link(rig.environment());
    // The first record written after this call is checked to have gone out unbuffered. Each record
    // is '#', a letter, the payload, then '*' and a line feed.
    link.makeOutputUnbuffered();
    link.reportProgress(7);
    link.reportProgress(255);
    link.reportError("abc");
    EXPECT_EQ(rig.output.joined(), "#P7*\n#P255*\n#Eabc*\n");
    ASSERT_FALSE(rig.output.records().empty());
    EXPECT_TRUE(rig.output.records().front().writtenUnbuffered);
}

}  // namespace
}  // namespace velmor
