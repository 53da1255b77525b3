/*
 * Tests the contents writer and the whole contents procedure on the simulated bench. The writer
 * must cover the 32 MiB flash in 512 ERASE and 16,384 WRITE frames, with exact bytes, records and
 * 10 ms poll timing. It must refuse unusable images before any frame or record, and stop at
 * whichever reply fails. The procedure must reset the device, reopen the same port after its
 * pause, and then run the writer.
 */
#include <gtest/gtest.h>

#include <map>

#include "contents_update/contents_update.hpp"
#include "tests/sim/flash_writer_probe.hpp"

namespace velmor {
namespace {

using namespace sim;
using K = FrameKind;

// 32 MiB is 16,384 WRITE frames of 2048 bytes, or 512 erase blocks of 64 KiB.
constexpr std::size_t FLASH_SIZE = 32u * 1024 * 1024;

// Everything the WRITE frames carried, in order.
Bytes writtenData(const std::vector<Bytes>& writes) {
    Bytes data;
    data.reserve(writes.size() * 2048);
    // Each WRITE frame carries 10 bytes before its data: two leading bytes, a four-byte address
    // and a four-byte length.
    for (const Bytes& frame : writes) data.insert(data.end(), frame.begin() + 10, frame.end());
    return data;
}

TEST(ContentsWriter, WritesTheWholeExternalFlashPaddedWith0xFF) {
    const struct {
        const char* name;
        std::size_t size;
    } cases[] = {{"one byte", 1}, {"one byte past a frame", 2049}, {"exactly the flash", FLASH_SIZE}};
    for (const auto& c : cases) {
        WriterBench bench;
        const Bytes image = sim::patternedImage(c.size, 5);
        bench.folder.write("contents-1.0.0.2.bin", image);
        EXPECT_TRUE(bench.writer().writeFlash("contents")) << c.name;

        const auto writes = bench.framesOf(K::Write);
        ASSERT_EQ(writes.size(), 16384u) << c.name;
        Bytes expected(FLASH_SIZE, 0xFF);
        std::copy(image.begin(), image.end(), expected.begin());
        EXPECT_TRUE(writtenData(writes) == expected) << c.name;
        EXPECT_EQ(bench.framesOf(K::Erase).size(), 512u);
    }
}

TEST(ContentsWriter, SendsTheFramesOfItsPlanByteForByte) {
    WriterBench bench;
    // An image of only 3 MiB must still erase and write the whole flash.
    bench.folder.write("contents-1.0.0.2.bin", sim::patternedImage(3 * 1024 * 1024, 9));
    EXPECT_TRUE(bench.writer().writeFlash("contents"));

    std::vector<K> expected{K::Info};
    expected.insert(expected.end(), 512, K::Erase);
    expected.push_back(K::WriteStart);
    expected.insert(expected.end(), 16384, K::Write);
    expected.push_back(K::WriteEnd);
    EXPECT_EQ(bench.kinds(), expected) << describe(bench.kinds());

    const auto erases = bench.framesOf(K::Erase);
    ASSERT_EQ(erases.size(), 512u);
    // Block numbers are two bytes, least significant first: block 256 is 0x00 0x01 and block 511
    // is 0xFF 0x01.
    EXPECT_EQ(erases[0], (Bytes{0x20, 0x02, 0x00, 0x00}));
    EXPECT_EQ(erases[1], (Bytes{0x20, 0x02, 0x01, 0x00}));
    EXPECT_EQ(erases[256], (Bytes{0x20, 0x02, 0x00, 0x01}));
    EXPECT_EQ(erases[511], (Bytes{0x20, 0x02, 0xFF, 0x01}));
    const auto writes = bench.framesOf(K::Write);
    ASSERT_EQ(writes.size(), 16384u);
    const auto addressOf = [](const Bytes& frame) { return Bytes(frame.begin() + 2, frame.begin() + 6); };
    EXPECT_EQ(addressOf(writes[0]), (Bytes{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(addressOf(writes[1]), (Bytes{0x00, 0x08, 0x00, 0x00}));
    // Addresses are little-endian too: frame 16,383 starts at 16,383 × 2048 = 0x1FFF800.
    EXPECT_EQ(addressOf(writes[16383]), (Bytes{0x00, 0xF8, 0xFF, 0x01}));
    for (const Bytes& frame : writes) {
        ASSERT_EQ(frame.size(), 2058u);
        ASSERT_EQ(Bytes(frame.begin(), frame.begin() + 2), (Bytes{0x31, 0x08}));
        // The length field is 0x800 = 2048 in every frame, and 2 + 4 + 4 + 2048 gives the 2058
        // bytes.
        ASSERT_EQ(Bytes(frame.begin() + 6, frame.begin() + 10), (Bytes{0x00, 0x08, 0x00, 0x00}));
    }

    EXPECT_EQ(bench.progress(), contentsWriterRecords());
    std::map<int, int> count;
    for (const int value : bench.progress()) ++count[value];
    EXPECT_EQ(count[8], 1);
    EXPECT_EQ(count[98], 1);
    EXPECT_EQ(count[99], 1);
    // 512 erase records, 16,384 write records and the one 99 make 16,897.
    EXPECT_EQ(bench.progress().size(), 16897u);

    // No pause anywhere but the polls: each frame follows its predecessor's
    // reply at the next 10 ms poll, and the writer ends 1 s after record 99.
    EXPECT_EQ(bench.sentAt(K::Erase, 0), ms(500));
    EXPECT_EQ(bench.sentAt(K::Erase, 1), ms(510));
    // WRITE 0 comes after ERASE 0, the other 511 ERASE frames and WRITE_START, which is 513 polls
    // in all.
    EXPECT_EQ(bench.sentAt(K::Write, 0), ms(500 + 10 * 513));
    // WRITE_END is the 16,897th frame after ERASE 0, and its reply at the next poll makes 16,898
    // polls before the final second.
    EXPECT_EQ(bench.rig.loop.now(), ms(500 + 10 * 16898 + 1000));
}

TEST(ContentsWriter, RefusesImagesItCannotTakeBeforeAnythingIsSentOrPrinted) {
    const struct {
        const char* name;
        std::function<void(sim::TempDir&)> prepare;
    } cases[] = {
        {"no image", [](sim::TempDir&) {}},
        {"a folder where the image should be",
         [](sim::TempDir& folder) { std::filesystem::create_directory(folder.path() / "contents-1.0.0.2.bin"); }},
        {"one byte longer than the flash",
         [](sim::TempDir& folder) { folder.write("contents-1.0.0.2.bin", Bytes(FLASH_SIZE + 1, 0x5A)); }},
        // A failed download: flashing it would wipe the device for nothing.
        {"empty", [](sim::TempDir& folder) { folder.write("contents-1.0.0.2.bin", Bytes{}); }},
        // Read as it stands, it would be taken for a short image and padded.
        {"a file whose read gives other than its size",
         [](sim::TempDir& folder) {
             sim::placeFileOfUntrueSize(folder.path() / "contents-1.0.0.2.bin", sim::UntrueSize::AFewBytes);
         }},
    };
    for (const auto& c : cases) {
        WriterBench bench;
        c.prepare(bench.folder);
        EXPECT_FALSE(bench.writer().writeFlash("contents")) << c.name;
        EXPECT_TRUE(bench.rig.device.frames().empty()) << c.name;
        EXPECT_TRUE(bench.rig.output.records().empty()) << c.name;
    }
    for (const sim::NotAFile kind : sim::EVERY_NOT_A_FILE) {
        WriterBench bench;
        sim::placeNotAFile(bench.folder.path() / "contents-1.0.0.2.bin", kind);
        EXPECT_FALSE(bench.writer().writeFlash("contents")) << sim::describe(kind);
        EXPECT_TRUE(bench.rig.device.frames().empty()) << sim::describe(kind);
        EXPECT_TRUE(bench.rig.output.records().empty()) << sim::describe(kind);
    }
    // The mode must match exactly, so different case or a trailing newline is refused.
    for (const char* mode : {"Contents", "CONTENTS", "contents\n"}) {
        WriterBench bench;
        bench.folder.write("contents-1.0.0.2.bin", Bytes(10, 1));
        EXPECT_FALSE(bench.writer().writeFlash(mode));
        EXPECT_TRUE(bench.rig.device.frames().empty());
    }
}

TEST(ContentsWriter, WaitsForEachFramesReplyWithinItsOwnLimitAndStopsAtTheStepThatFailed) {
    const std::vector<int> all = contentsWriterRecords();
    // A frame's reply wait fails after its limit plus two 10 ms polls: 30,002
    // polls (300.02 s) for ERASE and WRITE, 502 (5.02 s) for WRITE_START and
    // WRITE_END.
    const Micros longWait = ms(300020);
    const Micros shortWait = ms(5020);
    // framesSent counts INFO too. A refused block 200 gives INFO plus blocks 0 to 200, which is
    // 202 frames. A refused WRITE 9000 gives INFO, 512 ERASE, WRITE_START and WRITE 0 to 9000. A
    // reply after 250 s is within the 300 s limit and succeeds; one after 6 s misses the 5 s
    // limit.
    const struct {
        const char* name;
        Misbehaviour misbehaviour;
        bool result;
        std::size_t records;  // how many of the writer's records were printed
        std::size_t framesSent;
        // From the last frame sent to the writer's end, when it failed.
        std::optional<Micros> endsAfterLastFrame;
    } cases[] = {
        {"INFO unanswered", reactionAt(K::Info, 0, silence()), false, 0, 1, ms(500)},
        {"block 0 unanswered", reactionAt(K::Erase, 0, silence()), false, 0, 2, longWait},
        {"block 0 answered after 250 s", reactionAt(K::Erase, 0, reply({0x28, 0x00}, ms(250000))), true, all.size(),
         514 + 16385, std::nullopt},
        {"block 200 refused", reactionAt(K::Erase, 200, reply({0x00, 0x01})), false, 200, 202, ms(10)},
        {"WRITE_START refused", reactionAt(K::WriteStart, 0, reply({0x28, 0x00})), false, 512, 514, ms(10)},
        {"WRITE_START unanswered", reactionAt(K::WriteStart, 0, silence()), false, 512, 514, shortWait},
        {"WRITE_START answered after 6 s", reactionAt(K::WriteStart, 0, reply({0x38, 0x00}, ms(6000))), false, 512,
         514, shortWait},
        {"WRITE 0 answered with one byte", reactionAt(K::Write, 0, reply({0x39})), false, 512, 515, longWait},
        {"WRITE 0 answered after 250 s", reactionAt(K::Write, 0, reply({0x39, 0x00}, ms(250000))), true, all.size(),
         514 + 16385, std::nullopt},
        {"WRITE 9000 refused", reactionAt(K::Write, 9000, reply({0x00, 0x01})), false, 512 + 9000, 514 + 9001, ms(10)},
        {"WRITE_END refused", reactionAt(K::WriteEnd, 0, reply({0x39, 0x00})), false, 512 + 16384, 514 + 16385,
         ms(10)},
        {"WRITE_END unanswered", reactionAt(K::WriteEnd, 0, silence()), false, 512 + 16384, 514 + 16385, shortWait},
        {"WRITE_END answered after 6 s", reactionAt(K::WriteEnd, 0, reply({0x3A, 0x00}, ms(6000))), false,
         512 + 16384, 514 + 16385, shortWait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriterBench bench;
        bench.folder.write("contents-1.0.0.2.bin", Bytes(4096, 0x42));
        bench.device.misbehaviour = c.misbehaviour;
        EXPECT_EQ(bench.writer().writeFlash("contents"), c.result);
        // The printed records must be the first c.records of the full list; the cast gives the
        // signed offset that iterator arithmetic takes.
        EXPECT_EQ(bench.progress(), std::vector<int>(all.begin(), all.begin() + static_cast<long>(c.records)));
        const auto& frames = bench.rig.device.frames();
        ASSERT_EQ(frames.size(), c.framesSent);
        if (c.endsAfterLastFrame) {
            // Measured from the device's receipt of the last frame, which is also the moment it
            // was sent.
            EXPECT_EQ(bench.rig.loop.now() - frames.back().at, *c.endsAfterLastFrame);
        }
    }
}

TEST(ContentsWriter, ARefusedBlock200LeavesRecords4And5AndBlock201Unsent) {
    WriterBench bench;
    bench.folder.write("contents-1.0.0.2.bin", Bytes(4096, 0x42));
    bench.device.misbehaviour = reactionAt(K::Erase, 200, reply({0x29, 0x00}));
    EXPECT_FALSE(bench.writer().writeFlash("contents"));
    // Blocks 0 to 127 print 4 and blocks 128 to 199 print 5; once block 200's reply is refused,
    // its record is not printed.
    EXPECT_EQ(bench.progress(), concat({std::vector<int>(128, 4), std::vector<int>(72, 5)}));
    const auto erases = bench.framesOf(K::Erase);
    ASSERT_EQ(erases.size(), 201u);
    // Block 200 is 0xC8, and no frame for block 201 follows it.
    EXPECT_EQ(erases.back(), (Bytes{0x20, 0x02, 0xC8, 0x00}));
}

struct ContentsBench : ProcedureBench<ContentsUpdate> {
    ContentsBench() {
        arguments[0] = "velmor_update_contents";
        folder.write("contents-1.0.0.2.bin", patternedImage(100000, 2));
        // The procedure's first INFO gets no reply and its second gets infoReply(2).
        device.infoReplies = {NO_REPLY, infoReply(2)};
    }
};

TEST(ContentsProcedure, RestartsTheDeviceReopensItInTheDiagnosticModeAndWritesTheContents) {
    // Whatever the first INFO gets, including nothing, the procedure sends RESET and goes on.
    for (const Bytes& first : {NO_REPLY, infoReply(1), infoReply(2)}) {
        ContentsBench bench;
        bench.device.infoReplies = {first, infoReply(2)};
        EXPECT_TRUE(bench.run());
        EXPECT_EQ(bench.progress(), contentsRecords());
        const auto kinds = bench.kinds();
        ASSERT_GT(kinds.size(), 6u);
        EXPECT_EQ(std::vector<K>(kinds.begin(), kinds.begin() + 6), (std::vector<K>{K::Info, K::Reset, K::Text, K::Text, K::Info, K::Info}))
            << describe(kinds);
        // Five frames come before the writer (INFO, RESET, two TEXT, INFO). Then come the writer's
        // INFO, 512 ERASE, WRITE_START, 16,384 WRITE and WRITE_END.
        EXPECT_EQ(kinds.size(), 5u + 1 + 512 + 1 + 16384 + 1);

        EXPECT_EQ(bench.sentAt(K::Info, 0), ms(1000));
        EXPECT_EQ(bench.sentAt(K::Reset), ms(2500));
        EXPECT_EQ(bench.recordedAt("#P2*"), ms(3000));
        EXPECT_EQ(bench.sentAt(K::Text, 0), ms(11000));
        EXPECT_EQ(bench.sentAt(K::Text, 1), ms(11500));
        EXPECT_EQ(bench.sentAt(K::Info, 1), ms(12000));
        // RESET at 2.5 s is followed by record 2 and the close at 3 s, then an 8 s pause up to the
        // reopen at 11 s.
        EXPECT_EQ(bench.recordedAt("#P3*"), ms(12500)) << "12.5 s of waits before the writer";

        // The port was closed after RESET and record 2, and the same port
        // object opened again after the 8 s pause.
        EXPECT_EQ(bench.portLife(), (std::vector<std::string>{"Opened 0 ms 19200 Bd", "BaudSet 0 ms 921600 Bd",
                                                              "Closed 3000 ms 921600 Bd", "Opened 11000 ms 921600 Bd",
                                                              "BaudSet 11000 ms 921600 Bd"}));
        // Closing and reopening reuses the port object; only an unplug makes portForPath create
        // another.
        EXPECT_EQ(bench.rig.ports.portObjectsMade(), 1u);
    }
}

TEST(ContentsProcedure, ARejectedSecondInfoEndsAfterRecord2) {
    const Bytes noticeButNoMode = InfoReply{.mode = 0, .secondText = true}.bytes();
    const struct {
        Bytes reply;
        std::vector<std::string> lines;
    } cases[] = {
        {NO_REPLY, {"#P1*", "#P2*"}},
        {{0xF9, 0x00}, {"#P1*", "#P2*"}},
        {{0xFB, 0x00, 0x02}, {"#P1*", "#P2*"}},
        {noticeButNoMode, {"#P1*", "#P2*", "#A1*"}},
    };
    for (const auto& c : cases) {
        ContentsBench bench;
        bench.device.infoReplies = {NO_REPLY, c.reply};
        EXPECT_FALSE(bench.run());
        EXPECT_EQ(bench.lines(), c.lines);
        // Every rejection ends at the same moment, 12.5 s, which is when record 3 would have been
        // printed.
        EXPECT_EQ(bench.rig.loop.now(), ms(12500));
    }
}

TEST(ContentsProcedure, WithoutADeviceEndsAfterRecord2AtTwelveAndAHalfSeconds) {
    ContentsBench bench;
    // With these arguments no port is ever touched, yet the run still lasts its full 12.5 s of
    // waits.
    bench.arguments = {"velmor_update_contents", "a", "b"};
    EXPECT_FALSE(bench.run());
    EXPECT_EQ(bench.progress(), (std::vector<int>{1, 2}));
    EXPECT_EQ(bench.rig.loop.now(), ms(12500));
    EXPECT_TRUE(bench.rig.ports.events().empty());
}

TEST(ContentsProcedure, ADeviceThatRestartsUnderItsPathDuringThePauseIsWrittenAll) {
    const struct {
        Micros backAfter;  // from RESET
        bool completes;
    } cases[] = {{ms(3000), true}, {ms(9000), false}};
    for (const auto& c : cases) {
        ContentsBench bench;
        // Only RESET gets a scripted reaction: the device vanishes 100 ms later and returns after
        // backAfter, both counted from RESET.
        bench.device.misbehaviour = [&](const Bytes&, K kind, std::size_t) -> std::optional<sim::Reaction> {
            if (kind != K::Reset) return std::nullopt;
            sim::Reaction restart;
            restart.unplugAfter = ms(100);
            restart.replugAfter = c.backAfter;
            return restart;
        };
        EXPECT_EQ(bench.run(), c.completes);
        EXPECT_EQ(bench.progress(), (c.completes ? contentsRecords() : std::vector<int>{1, 2}));
    }
}

}  // namespace
}  // namespace velmor
