#include <gtest/gtest.h>

#include "flash/main_firmware_plan.hpp"
#include "main_update/main_firmware_update.hpp"
#include "tests/unit/procedure_bench.hpp"

namespace velmor {
namespace {

using namespace test;
using sim::infoReply;
using sim::NO_REPLY;
using K = FrameKind;

constexpr std::size_t IMAGE_SIZE = 458752;

struct MainBench : ProcedureBench<MainFirmwareUpdate> {
    Bytes image = sim::patternedImage(IMAGE_SIZE, 7);
    MainBench() {
        arguments[0] = "velmor_update_main";
        folder.write("main-1.44.bin", image);
        // No mode in the first INFO, then the diagnostic mode, then (after the
        // restart) the recovery loader.
        device.infoReplies = {NO_REPLY, infoReply(2), infoReply(1)};
    }
};

std::vector<int> writerRecords() {
    std::vector<int> records = concat({{11, 12}, range(13, 22), range(23, 32), range(33, 42), range(43, 52), {53, 54, 55}});
    for (std::size_t j = 0; j < 224; ++j) records.push_back(main_plan::writeProgress(j, 224));
    records.push_back(98);
    records.push_back(99);
    return records;
}

std::vector<K> writerFrames() {
    std::vector<K> kinds{K::Info, K::Erase, K::Erase, K::Erase, K::Erase, K::WriteStart};
    kinds.insert(kinds.end(), 224, K::Write);
    kinds.push_back(K::WriteEnd);
    return kinds;
}

std::vector<K> with(std::vector<K> head, const std::vector<K>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(MainProcedure, NormalRoadTakesTheDeviceThroughUpdateAndResetThenWritesTheImage) {
    MainBench bench;
    EXPECT_TRUE(bench.run());

    EXPECT_EQ(bench.progress(), concat({range(1, 10), writerRecords(), {100}}));
    EXPECT_EQ(bench.kinds(), with({K::Info, K::Text, K::Text, K::Info, K::Update, K::Reset, K::Info}, writerFrames()))
        << describe(bench.kinds());

    // The pace of the whole road, to the millisecond.
    EXPECT_EQ(bench.sentAt(K::Info, 0), ms(1000));
    EXPECT_EQ(bench.recordedAt("#P2*"), ms(1500));
    EXPECT_EQ(bench.sentAt(K::Text, 0), ms(2500));
    EXPECT_EQ(bench.sentAt(K::Text, 1), ms(3000));
    EXPECT_EQ(bench.sentAt(K::Info, 1), ms(3500));
    EXPECT_EQ(bench.sentAt(K::Update), ms(4000));
    EXPECT_EQ(bench.sentAt(K::Reset), ms(4500));
    EXPECT_EQ(bench.recordedAt("#P7*"), ms(5000));
    EXPECT_EQ(bench.recordedAt("#P8*"), ms(9000));
    EXPECT_EQ(bench.sentAt(K::Info, 2), ms(13000));
    EXPECT_EQ(bench.recordedAt("#P10*"), ms(13500)) << "13.5 s of waits before the writer";

    // The port was closed after RESET and the same port object opened again.
    std::vector<sim::PortEvent> portLife;
    for (const auto& event : bench.rig.ports.events()) {
        if (event.kind != sim::PortEvent::Kind::Sent) portLife.push_back(event);
    }
    using P = sim::PortEvent::Kind;
    ASSERT_EQ(portLife.size(), 5u);
    const P expected[] = {P::Opened, P::BaudSet, P::Closed, P::Opened, P::BaudSet};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(portLife[i].kind, expected[i]) << i;
    EXPECT_EQ(portLife[2].at, ms(5000));
    EXPECT_EQ(portLife[3].at, ms(13000));
    EXPECT_EQ(portLife[3].baudRate, 921600u);
    EXPECT_EQ(bench.rig.ports.portObjectsMade(), 1u);
}

TEST(MainProcedure, ADeviceAlreadyInItsDiagnosticModeGetsNoEntrySequence) {
    MainBench bench;
    bench.device.infoReplies = {infoReply(2), infoReply(2), infoReply(2)};
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.progress(), concat({range(1, 10), writerRecords(), {100}}));
    EXPECT_EQ(bench.kinds(), with({K::Info, K::Info, K::Update, K::Reset, K::Info}, writerFrames()));
    EXPECT_EQ(bench.recordedAt("#P10*"), ms(13000));
}

TEST(MainProcedure, ARejectedFirstInfoCountsAsUnknownAndTheEntrySequenceIsSent) {
    for (const Bytes& first : {Bytes{0xF9, 0x00}, Bytes{0xFB, 0x00, 0x02}, Bytes{0xF9, 0x00, 0x00}}) {
        MainBench bench;
        bench.device.infoReplies = {first, infoReply(2), infoReply(2)};
        EXPECT_TRUE(bench.run());
        EXPECT_EQ(bench.framesOf(K::Text).size(), 2u);
    }
}

TEST(MainProcedure, RecoveryLoaderRoadSendsNothingBeforeTheWriterAndKeepsThePortOpen) {
    MainBench bench;
    bench.device.infoReplies = {infoReply(1)};
    EXPECT_TRUE(bench.run());

    EXPECT_EQ(bench.progress(), concat({range(1, 10), writerRecords(), {100}}));
    EXPECT_EQ(bench.kinds(), with({K::Info}, writerFrames()));
    for (int record = 3; record <= 9; ++record) {
        EXPECT_EQ(bench.recordedAt("#P" + std::to_string(record) + "*"), ms(2500 + 200 * (record - 3)));
    }
    EXPECT_EQ(bench.recordedAt("#P10*"), ms(3900)) << "3.9 s of waits before the writer";
    EXPECT_EQ(bench.sentAt(K::Info, 1), ms(3900));
    for (const auto& event : bench.rig.ports.events()) EXPECT_NE(event.kind, sim::PortEvent::Kind::Closed);
}

TEST(MainProcedure, LaterInfoRepliesCountWhicheverModeTheyReport) {
    MainBench bench;
    bench.device.infoReplies = {NO_REPLY, infoReply(1), infoReply(2), infoReply(2)};
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.progress().back(), 100);
}

TEST(MainProcedure, StopsAtTheFirstFailedStepWithItsLastRecordAndSendsNothingMore) {
    const auto silenceAt = [](K kind, std::size_t ordinal) {
        return [kind, ordinal](const Bytes&, K seen, std::size_t n) -> std::optional<sim::Reaction> {
            if (seen == kind && n == ordinal) return sim::silence();
            return std::nullopt;
        };
    };
    const auto answerAt = [](K kind, std::size_t ordinal, Bytes reply) {
        return [=](const Bytes&, K seen, std::size_t n) -> std::optional<sim::Reaction> {
            if (seen == kind && n == ordinal) return sim::reply(reply);
            return std::nullopt;
        };
    };
    const std::vector<K> start{K::Info, K::Text, K::Text, K::Info};
    const struct {
        const char* name;
        sim::Misbehaviour misbehaviour;
        int lastRecord;
        std::vector<K> frames;
    } cases[] = {
        {"second INFO unanswered", silenceAt(K::Info, 1), 4, start},
        {"UPDATE refused", answerAt(K::Update, 0, {0xF9, 0x00}), 5, with(start, {K::Update})},
        {"UPDATE answered with one byte", answerAt(K::Update, 0, {0xFB}), 5, with(start, {K::Update})},
        {"UPDATE unanswered", silenceAt(K::Update, 0), 5, with(start, {K::Update})},
        {"INFO after the restart unanswered", silenceAt(K::Info, 2), 9, with(start, {K::Update, K::Reset, K::Info})},
        {"writer's INFO unanswered", silenceAt(K::Info, 3), 12, with(start, {K::Update, K::Reset, K::Info, K::Info})},
    };
    for (const auto& c : cases) {
        MainBench bench;
        bench.device.misbehaviour = c.misbehaviour;
        EXPECT_FALSE(bench.run()) << c.name;
        EXPECT_EQ(bench.progress().back(), c.lastRecord) << c.name;
        EXPECT_EQ(bench.kinds(), c.frames) << c.name << ": " << describe(bench.kinds());
    }
}

TEST(MainProcedure, WithoutADeviceEndsAfterRecord4FourSecondsIn) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"velmor_update_main"}, std::vector<std::string>{"velmor_update_main", "/dev/ttyNONE"}}) {
        MainBench bench;
        bench.arguments = arguments;
        EXPECT_FALSE(bench.run());
        EXPECT_EQ(bench.progress(), range(1, 4));
        EXPECT_EQ(bench.rig.loop.now(), ms(4000));
        EXPECT_TRUE(bench.rig.ports.events().empty());
    }
}

TEST(MainProcedure, ADeviceThatRestartsUnderTheSamePathDuringThePauseIsFoundAgain) {
    MainBench bench;
    bench.device.misbehaviour = [](const Bytes&, K kind, std::size_t) -> std::optional<sim::Reaction> {
        if (kind != K::Reset) return std::nullopt;
        sim::Reaction restart;
        restart.unplugAfter = ms(20);
        restart.replugAfter = ms(3000);
        return restart;
    };
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.progress().back(), 100);
    EXPECT_EQ(bench.rig.ports.portObjectsMade(), 2u) << "the device that came back is a new port object";
}

TEST(MainProcedure, VersionNoticesStandWhereTheirInfoExchangesRan) {
    MainBench bench;
    Bytes withText(64, 0);
    withText[0] = 0xF9;
    withText[2] = 2;
    withText[36] = '0', withText[37] = '.', withText[38] = '9', withText[39] = '0';
    bench.device.infoReplies = {withText};
    EXPECT_TRUE(bench.run());
    const auto lines = bench.lines();
    ASSERT_GE(lines.size(), 14u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 14),
              (std::vector<std::string>{"#P1*", "#A1*", "#P2*", "#P3*", "#P4*", "#A1*", "#P5*", "#P6*", "#P7*", "#P8*",
                                        "#P9*", "#A1*", "#P10*", "#P11*"}));
    EXPECT_EQ(lines[15], "#A1*") << "the writer's own INFO";
}

}  // namespace
}  // namespace velmor
