/*
 * Runs the whole main firmware procedure on a simulated bench and checks, for each way the device
 * can answer, the exact sequence of progress records and frames, the virtual moments at which they
 * happen and the life of the serial port. MainBench prepares one bench per case: an image file in
 * the folder, a program name and a scripted list of INFO replies, which single cases replace
 * before calling run. Table-driven tests loop over their rows under SCOPED_TRACE, so a failing row
 * is named in the report. The writer's share of the journal is taken whole from mainWriterJournal,
 * which leaves these tests to judge the steps before it, the failures that stop the run and the
 * port's reopening.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "main_update/main_firmware_update.hpp"
#include "tests/sim/procedure_bench.hpp"

namespace velmor {
namespace {

using namespace sim;
using K = FrameKind;

// Same length as the writer tests' image; the bench writes a file of exactly this size so the
// procedure can run through to the end of its writer.
constexpr std::size_t IMAGE_SIZE = 458752;

struct MainBench : ProcedureBench<MainFirmwareUpdate> {
    // Filled by patternedImage with seed 7, so its bytes are the same on every run and can be
    // compared with what the writer sends.
    Bytes image = patternedImage(IMAGE_SIZE, 7);
    MainBench() {
        arguments[0] = "velmor_update_main";
        // The file name carries the version the procedure looks for; the writer tests place their
        // image under the same name.
        folder.write("main-1.44.bin", image);
        // No mode in the first INFO, then the diagnostic mode, then (after the
        // restart) the recovery loader.
        device.infoReplies = {NO_REPLY, infoReply(2), infoReply(1)};
    }
};

// Returns head with tail appended. Head is taken by value, so the caller's vector is left as it
// was and calls can nest, as in with(with(a, b), c).
std::vector<K> with(std::vector<K> head, const std::vector<K>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Same append for journal lines. It glues together the road's head, the writer's journal and the
// closing #P100* record.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Each road is a different start state of the device, given only by its INFO replies. Every road
// must reach the same writer with the same records and keep one port object for the whole run.
TEST(MainProcedure, EveryRoadToTheWriterKeepsItsOrderItsPaceAndItsPort) {
    // Records and frames up to the writer's start, in the order they happened:
    // record 3 stands before the entry sequence.
    const std::vector<std::string> throughTheDiagnosticMode{
        "#P1*", "INFO", "#P2*", "#P3*", "TEXT", "TEXT", "#P4*", "INFO", "#P5*",
        "UPDATE", "#P6*", "RESET", "#P7*", "#P8*", "#P9*", "INFO", "#P10*"};
    // Closed after RESET, and the same port object opened again 8 s later.
    const std::vector<std::string> restartedPort{"Opened 0 ms 19200 Bd", "BaudSet 0 ms 921600 Bd",
                                                 "Closed 5000 ms 921600 Bd", "Opened 13000 ms 921600 Bd",
                                                 "BaudSet 13000 ms 921600 Bd"};
    // One row per road. In moments, each entry is a journal item, which occurrence of it counting
    // from 0, and the virtual time expected. In portLife, each line is a port event with its time
    // and baud rate.
    const struct {
        const char* name;
        std::vector<Bytes> infoReplies;
        std::vector<std::string> journalToWriter;
        std::vector<Moment> moments;
        std::vector<std::string> portLife;
    } roads[] = {
        {"normal road",
         {NO_REPLY, infoReply(2), infoReply(1)},
         throughTheDiagnosticMode,
         // The pace of the whole road, to the millisecond: 13.5 s of waits before the writer.
         {{"INFO", 0, ms(1000)}, {"#P2*", 0, ms(1500)}, {"TEXT", 0, ms(2500)}, {"TEXT", 1, ms(3000)},
          {"INFO", 1, ms(3500)}, {"UPDATE", 0, ms(4000)}, {"RESET", 0, ms(4500)}, {"#P7*", 0, ms(5000)},
          {"#P8*", 0, ms(9000)}, {"INFO", 2, ms(13000)}, {"#P10*", 0, ms(13500)}},
         restartedPort},
        // A first INFO that is not accepted counts as an unknown mode.
        {"first INFO reply too short", {{0xF9, 0x00}, infoReply(2), infoReply(2)}, throughTheDiagnosticMode,
         {{"#P10*", 0, ms(13500)}}, restartedPort},
        {"first INFO answered with UPDATE's code", {{0xFB, 0x00, 0x02}, infoReply(2), infoReply(2)},
         throughTheDiagnosticMode, {{"#P10*", 0, ms(13500)}}, restartedPort},
        {"first INFO reports mode 0", {{0xF9, 0x00, 0x00}, infoReply(2), infoReply(2)}, throughTheDiagnosticMode,
         {{"#P10*", 0, ms(13500)}}, restartedPort},
        // Later INFO replies count whichever mode they report.
        {"later INFO replies in either mode", {NO_REPLY, infoReply(1), infoReply(2), infoReply(2)},
         throughTheDiagnosticMode, {{"#P10*", 0, ms(13500)}}, restartedPort},
        // A device in its diagnostic mode gets no entry sequence.
        {"already in the diagnostic mode",
         {infoReply(2), infoReply(2), infoReply(2)},
         {"#P1*", "INFO", "#P2*", "#P3*", "#P4*", "INFO", "#P5*", "UPDATE", "#P6*", "RESET", "#P7*", "#P8*", "#P9*",
          "INFO", "#P10*"},
         {{"#P10*", 0, ms(13000)}},
         {"Opened 0 ms 19200 Bd", "BaudSet 0 ms 921600 Bd", "Closed 4500 ms 921600 Bd", "Opened 12500 ms 921600 Bd",
          "BaudSet 12500 ms 921600 Bd"}},
        // A device in its recovery loader: nothing is sent before the writer, the
        // records 3 to 9 keep their pace, and the port stays open.
        {"recovery loader",
         {infoReply(1)},
         {"#P1*", "INFO", "#P2*", "#P3*", "#P4*", "#P5*", "#P6*", "#P7*", "#P8*", "#P9*", "#P10*"},
         {{"#P3*", 0, ms(2500)}, {"#P4*", 0, ms(2700)}, {"#P5*", 0, ms(2900)}, {"#P6*", 0, ms(3100)},
          {"#P7*", 0, ms(3300)}, {"#P8*", 0, ms(3500)}, {"#P9*", 0, ms(3700)}, {"#P10*", 0, ms(3900)},
          {"INFO", 1, ms(3900)}},
         {"Opened 0 ms 19200 Bd", "BaudSet 0 ms 921600 Bd"}},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        MainBench bench;
        // Replaces the replies set by the constructor, so each road starts from its own device
        // state.
        bench.device.infoReplies = road.infoReplies;
        EXPECT_TRUE(bench.run());

        // The record numbers must not change with the road; only their interleaving with frames
        // and their times differ.
        EXPECT_EQ(bench.progress(), mainRecords());
        // Every record and frame in its place, the writer's included.
        EXPECT_EQ(bench.journal(), with(with(road.journalToWriter, mainWriterJournal()), {"#P100*"}));
        // Only the moments a road lists are checked. The normal road pins every frame from INFO to
        // #P10*; the others check just the writer's start: 13.5 s, 13.0 s when the device is
        // already in its diagnostic mode and sends no TEXT frames, and 3.9 s in the recovery
        // loader.
        for (const Moment& moment : road.moments) {
            EXPECT_EQ(bench.when(moment.entry, moment.ordinal), moment.at) << moment.entry << " #" << moment.ordinal;
        }
        // On the already-diagnostic road the close and the reopening come 0.5 s earlier than on
        // the normal road, in step with the writer's earlier start; the recovery loader road never
        // closes the port.
        EXPECT_EQ(bench.portLife(), road.portLife);
        // One port object for the whole run: reopening after RESET reuses the object instead of
        // making a new one.
        EXPECT_EQ(bench.rig.ports.portObjectsMade(), 1u);
    }
}

// Each case makes one frame misbehave through reactionAt(kind, ordinal, reaction), where ordinal
// counts that kind's frames from 0. So INFO 1 is the second INFO, INFO 2 the one after the restart
// and INFO 3 the writer's.
TEST(MainProcedure, StopsAtTheFirstFailedStepWithItsLastRecordAndSendsNothingMore) {
    const std::vector<K> start{K::Info, K::Text, K::Text, K::Info};
    const std::vector<std::string> openedOnce{"Opened 0 ms 19200 Bd", "BaudSet 0 ms 921600 Bd"};
    // Closed at 5 s, after the RESET frame that the normal road sends at 4.5 s, and opened again
    // at 13 s.
    const std::vector<std::string> reopened{"Opened 0 ms 19200 Bd", "BaudSet 0 ms 921600 Bd",
                                            "Closed 5000 ms 921600 Bd", "Opened 13000 ms 921600 Bd",
                                            "BaudSet 13000 ms 921600 Bd"};
    const struct {
        const char* name;
        Misbehaviour misbehaviour;
        int lastRecord;
        std::vector<K> frames;
        // A failure before RESET leaves the port open as it was: no close.
        std::vector<std::string> portLife;
    } cases[] = {
        {"second INFO unanswered", reactionAt(K::Info, 1, silence()), 4, start, openedOnce},
        {"UPDATE refused", reactionAt(K::Update, 0, reply({0xF9, 0x00})), 5, with(start, {K::Update}), openedOnce},
        {"UPDATE answered with one byte", reactionAt(K::Update, 0, reply({0xFB})), 5, with(start, {K::Update}),
         openedOnce},
        {"UPDATE unanswered", reactionAt(K::Update, 0, silence()), 5, with(start, {K::Update}), openedOnce},
        {"INFO after the restart unanswered", reactionAt(K::Info, 2, silence()), 9,
         with(start, {K::Update, K::Reset, K::Info}), reopened},
        {"writer's INFO unanswered", reactionAt(K::Info, 3, silence()), 12,
         with(start, {K::Update, K::Reset, K::Info, K::Info}), reopened},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainBench bench;
        bench.device.misbehaviour = c.misbehaviour;
        EXPECT_FALSE(bench.run());
        ASSERT_FALSE(bench.progress().empty());
        // The last record shows how far the procedure got: 4 before UPDATE, 5 after it, 9 after
        // the restart and 12 inside the writer.
        EXPECT_EQ(bench.progress().back(), c.lastRecord);
        // The frames must end with the failing one; nothing is sent after a failed exchange.
        EXPECT_EQ(bench.kinds(), c.frames) << describe(bench.kinds());
        EXPECT_EQ(bench.portLife(), c.portLife);
    }
}

// Two cases end the same way: no device path, and a path to no device. Each gives records 1 to 4
// only, the virtual clock at exactly 4 s, and no port event at all, because no port is ever
// opened.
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

// The simulated device vanishes 20 ms after RESET and comes back 3 s later under the same path.
// The procedure must find it again and finish the whole run.
TEST(MainProcedure, ADeviceThatRestartsUnderTheSamePathDuringThePauseIsFoundAgain) {
    MainBench bench;
    // Reacts to RESET only; std::nullopt for every other frame leaves the device's normal answers
    // in place.
    bench.device.misbehaviour = [](const Bytes&, K kind, std::size_t) -> std::optional<Reaction> {
        if (kind != K::Reset) return std::nullopt;
        Reaction restart;
        restart.unplugAfter = ms(20);
        restart.replugAfter = ms(3000);
        return restart;
    };
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.progress(), mainRecords());
    EXPECT_EQ(bench.rig.ports.portObjectsMade(), 2u) << "the device that came back is a new port object";
}

// An INFO reply carrying the first version text is scripted. Each INFO exchange that reads it must
// be followed by a #A1* notice in the printed lines, before the next record.
TEST(MainProcedure, VersionNoticesStandWhereTheirInfoExchangesRan) {
    MainBench bench;
    // InfoReply defaults to mode 2, the diagnostic mode, so the run takes the road without an
    // entry sequence.
    bench.device.infoReplies = {InfoReply{.firstText = true}.bytes()};
    EXPECT_TRUE(bench.run());
    const auto lines = bench.lines();
    ASSERT_GE(lines.size(), 16u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 14),
              (std::vector<std::string>{"#P1*", "#A1*", "#P2*", "#P3*", "#P4*", "#A1*", "#P5*", "#P6*", "#P7*", "#P8*",
                                        "#P9*", "#A1*", "#P10*", "#P11*"}));
    EXPECT_EQ(lines[15], "#A1*") << "the writer's own INFO";
}

}  // namespace
}  // namespace velmor
