/*
 * Drives FlashWriter through a WriterBench, whose simulated device answers each frame as its
 * misbehaviour callback says, on a virtual clock. frameSend empties receiveBuffer and sends a
 * frame. replyWait polls in 10 ms waits up to a limit and leaves its poll count in receiveCount.
 * frameExchange sends, waits, and accepts only a reply whose first byte is the response code of
 * the named command.
 */
#include <gtest/gtest.h>

#include "tests/sim/flash_writer_probe.hpp"

namespace velmor {
namespace {

using namespace sim;

// With the short limit of 500, 502 waits of 10 ms end at 5020 ms. One byte is never a whole reply,
// so no poll ends the wait early. The long limit of 30000 gives 30002 waits and 300020 ms.
TEST(ReplyWait, GivesUpAfterLimitPlusTwoPollsWhenOnlyOneByteComes) {
    const struct {
        std::uint16_t limit;
        Micros failsAt;
    } cases[] = {{FlashWriter::RECEIVE_COUNT_MAX_SHORT, ms(5020)}, {FlashWriter::RECEIVE_COUNT_MAX_LONG, ms(300020)}};
    for (const auto& c : cases) {
        WriterBench bench;
        bench.device.misbehaviour = [](const Bytes&, FrameKind, std::size_t) { return sim::reply({0x39}); };
        auto& writer = bench.writer();
        const std::uint64_t waitsBefore = bench.rig.loop.waitCount();
        writer.frameSend(Bytes{0x30, 0x00});
        EXPECT_FALSE(writer.replyWait(c.limit));
        EXPECT_EQ(bench.rig.loop.now(), c.failsAt);
        EXPECT_EQ(bench.rig.loop.waitCount() - waitsBefore, c.limit + 2u);
        EXPECT_EQ(writer.receiveCount, c.limit + 1u);
    }
}

TEST(ReplyWait, SeesBytesOfEveryPollButTheLast) {
    // Poll k (from 1) ends at 10 k ms; the buffer is looked at after polls 1 to 501.
    const struct {
        Micros replyAt;
        bool seen;
        Micros endsAt;
    } cases[] = {
        {ms(3), true, ms(10)},
        {ms(5005), true, ms(5010)},
        {ms(5010), true, ms(5010)},
        {ms(5011), false, ms(5020)},
    };
    // A reply at 5010 ms lands in poll 501, the last one looked at, so it is seen and the wait
    // ends there. At 5011 ms it falls into poll 502, whose bytes are never checked, and the wait
    // fails at 5020 ms.
    for (const auto& c : cases) {
        WriterBench bench;
        bench.device.misbehaviour = [&](const Bytes&, FrameKind, std::size_t) { return sim::reply({0x38, 0x00}, c.replyAt); };
        auto& writer = bench.writer();
        writer.frameSend(Bytes{0x30, 0x00});
        EXPECT_EQ(writer.replyWait(FlashWriter::RECEIVE_COUNT_MAX_SHORT), c.seen) << c.replyAt.count();
        EXPECT_EQ(bench.rig.loop.now(), c.endsAt) << c.replyAt.count();
    }
}

// Only the first byte is compared: 0x39 followed by anything passes WRITE, but 0x39 in second
// place does not.
TEST(ReplyCheck, AcceptsOnlyTheCommandsOwnResponseCodeFirst) {
    const struct {
        Bytes reply;
        const char* command;
        bool accepted;
    } cases[] = {
        {{0x39, 0x00}, "WRITE", true},
        {{0x39, 0xEE, 0x01, 0x02}, "WRITE", true},
        {{0x28, 0x00}, "WRITE", false},
        {{0x28, 0x00}, "ERASE", true},
        {{0x38, 0x39}, "WRITE", false},
        {{0x3A, 0x00}, "WRITE_END", true},
        {{0x00, 0x39}, "WRITE", false},
    };
    for (const auto& c : cases) {
        WriterBench bench;
        bench.device.misbehaviour = [&](const Bytes&, FrameKind, std::size_t) { return sim::reply(c.reply); };
        auto& writer = bench.writer();
        EXPECT_EQ(writer.frameExchange(Bytes{0x31, 0x08}, FlashWriter::RECEIVE_COUNT_MAX_LONG, c.command), c.accepted)
            << c.command;
    }
}

TEST(FrameSend, DropsWhatWasInTheBufferButALateReplyOfThePreviousFrameCounts) {
    WriterBench bench;
    // Frame 0's reply arrives only after its wait gave up, inside frame 1's.
    bench.device.misbehaviour = [](const Bytes&, FrameKind, std::size_t n) {
        return n == 0 ? sim::reply({0x39, 0x00}, ms(5025)) : sim::silence();
    };
    auto& writer = bench.writer();
    // Stale bytes put in by hand are cleared by frameSend, so they cannot pass for a reply.
    writer.receiveBuffer = {0x39, 0x00};
    writer.frameSend(Bytes{0x31, 0x08});
    EXPECT_TRUE(writer.receiveBuffer.empty());
    // This wait fails at 5020 ms, 5 ms before the reply. The reply then arrives during the next
    // exchange and satisfies it, though the device stays silent for that frame.
    EXPECT_FALSE(writer.replyWait(FlashWriter::RECEIVE_COUNT_MAX_SHORT));
    EXPECT_TRUE(writer.frameExchange(Bytes{0x31, 0x08}, FlashWriter::RECEIVE_COUNT_MAX_SHORT, "WRITE"));
}

TEST(FrameExchange, AReplyAlreadyCompleteEndsTheWaitWithoutAPoll) {
    WriterBench bench;
    auto& writer = bench.writer();
    writer.frameSend(Bytes{0x20, 0x01, 0x07});
    // The timed wait collects the device's answer into the buffer, so awaitReply finds it
    // complete. It makes no poll, leaves receiveCount at 0 and spends no time.
    writer.timedWait(Duration{200});
    const Micros before = bench.rig.loop.now();
    EXPECT_TRUE(writer.awaitReply(FlashWriter::RECEIVE_COUNT_MAX_LONG, "ERASE"));
    EXPECT_EQ(writer.receiveCount, 0);
    EXPECT_EQ(bench.rig.loop.now(), before);
}

TEST(FrameExchange, WithoutAPortFailsAtItsLimit) {
    WriterBench bench;
    // Only the program name is given, so no port is opened. The exchange still waits out all its
    // polls to 5020 ms and touches no port.
    bench.arguments = {"velmor_program"};
    auto& writer = bench.writer();
    EXPECT_FALSE(writer.frameExchange(Bytes{0x30, 0x00}, FlashWriter::RECEIVE_COUNT_MAX_SHORT, "WRITE_START"));
    EXPECT_EQ(bench.rig.loop.now(), ms(5020));
    EXPECT_TRUE(bench.rig.ports.events().empty());
}

}  // namespace
}  // namespace velmor
