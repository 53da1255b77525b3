/*
 * Drives the flash writer alone, in the mode "main", against a simulated device. It checks the
 * exact frames sent, their contents, the virtual times of the writer's records and where it stops.
 * The writer sends INFO, erases four sectors, then sends WRITE_START, the image in 224 WRITE
 * frames and WRITE_END, and waits for each reply within its own limit. MainWriterBench places a
 * 458752-byte image file and wraps writeFlash("main"). The image and refusal tests use a bare
 * WriterBench so they can place their own file, or none. Any bad input must be refused before
 * anything is printed or sent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim/flash_writer_probe.hpp"

namespace velmor {
namespace {

using namespace sim;
using K = FrameKind;

// 458752 bytes is exactly 224 frames of 2048 image bytes each.
constexpr std::size_t IMAGE_SIZE = 458752;

struct MainWriterBench : WriterBench {
    Bytes image = patternedImage(IMAGE_SIZE, 3);
    MainWriterBench() { folder.write("main-1.44.bin", image); }
    // The only mode used for writing here; the unknown-mode test calls writeFlash directly with
    // other strings.
    bool write() { return writer().writeFlash("main"); }
};

TEST(WriteFlash, AnUnknownModeDoesNothingAtAll) {
    // Mode matching is exact: a different case, a trailing space or a longer word all count as
    // unknown.
    for (const char* mode : {"", "Main", "MAIN", "main ", "Contents", "mainx"}) {
        MainWriterBench bench;
        EXPECT_FALSE(bench.writer().writeFlash(mode)) << mode;
        EXPECT_TRUE(bench.rig.output.records().empty()) << mode;
        EXPECT_TRUE(bench.rig.device.frames().empty()) << mode;
        // Not even virtual time passes, so an unknown mode returns before any wait.
        EXPECT_EQ(bench.rig.loop.now(), Micros{0}) << mode;
    }
}

TEST(MainFirmwareWriter, WritesTheImageFrameByFrameFromTheApplicationRegion) {
    MainWriterBench bench;
    EXPECT_TRUE(bench.write());

    // One INFO, four ERASE, WRITE_START, 224 WRITE and WRITE_END: 231 frames. The failure test
    // expects this count for a complete run.
    std::vector<K> expected{K::Info, K::Erase, K::Erase, K::Erase, K::Erase, K::WriteStart};
    expected.insert(expected.end(), 224, K::Write);
    expected.push_back(K::WriteEnd);
    EXPECT_EQ(bench.kinds(), expected) << describe(bench.kinds());

    const auto erases = bench.framesOf(K::Erase);
    // Sectors are erased from the highest down: the third byte runs 7, 6, 5, 4.
    EXPECT_EQ(erases, (std::vector<Bytes>{{0x20, 0x01, 0x07}, {0x20, 0x01, 0x06}, {0x20, 0x01, 0x05}, {0x20, 0x01, 0x04}}));
    EXPECT_EQ(bench.framesOf(K::WriteStart), std::vector<Bytes>{(Bytes{0x30, 0x00})});
    EXPECT_EQ(bench.framesOf(K::WriteEnd), std::vector<Bytes>{(Bytes{0x32, 0x00})});

    const auto writes = bench.framesOf(K::Write);
    ASSERT_EQ(writes.size(), 224u);
    const Bytes firstHeader{0x31, 0x08, 0x00, 0x00, 0x01, 0x08, 0x00, 0x08, 0x00, 0x00};
    const Bytes lastHeader{0x31, 0x08, 0x00, 0xF8, 0x07, 0x08, 0x00, 0x08, 0x00, 0x00};
    Bytes written;
    for (const Bytes& frame : writes) {
        // Each WRITE frame is a 10-byte header plus 2048 image bytes, and 224 of them carry the
        // 458752-byte image exactly.
        ASSERT_EQ(frame.size(), 2058u);
        written.insert(written.end(), frame.begin() + 10, frame.end());
    }
    EXPECT_EQ(Bytes(writes.front().begin(), writes.front().begin() + 10), firstHeader);
    EXPECT_EQ(Bytes(writes.back().begin(), writes.back().begin() + 10), lastHeader);
    // The payloads put end to end must equal the image byte for byte, so no frame is lost,
    // repeated or out of order.
    EXPECT_EQ(written, bench.image);
}

TEST(MainFirmwareWriter, ErasesEachSectorAfterASecondAndPrintsNineRecordsWhileItErases) {
    const struct {
        Micros eraseTime;
        // From the ERASE frame to the record after its reply: an answer within
        // the 1.8 s of records is complete before the reply wait starts; a later
        // one is picked up by the next 10 ms poll. 250 s is well inside the
        // erase's own limit of 30,000 polls.
        Micros finalAfter;
    } cases[] = {{ms(1), ms(1800)}, {ms(2505), ms(2510)}, {ms(250000), ms(250000)}};
    // Three erase times: one answered before the records end, one answered between polls, and one
    // slow but inside the limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eraseTime.count());
        MainWriterBench bench;
        // Delays only the ERASE replies; every other frame gets the device's usual answer.
        bench.device.misbehaviour = [&c](const Bytes&, K kind, std::size_t) -> std::optional<Reaction> {
            if (kind == K::Erase) return reply({0x28, 0x00}, c.eraseTime);
            return std::nullopt;
        };
        EXPECT_TRUE(bench.write());
        // INFO takes 0.5 s; every sector starts with a 1 s pause.
        Micros frameAt = ms(500 + 1000);
        // Each sector has ten records: nine during its erase, starting at 13, 23, 33 and 43, and a
        // tenth after the reply.
        const int bases[] = {13, 23, 33, 43};
        for (std::size_t sector = 0; sector < 4; ++sector) {
            EXPECT_EQ(bench.sentAt(K::Erase, sector), frameAt);
            for (int k = 0; k < 9; ++k) {
                // The k-th of the nine records lands 200 ms × (k+1) after the ERASE frame, so the
                // ninth is at 1.8 s.
                EXPECT_EQ(bench.recordedAt("#P" + std::to_string(bases[sector] + k) + "*"), frameAt + ms(200 * (k + 1)));
            }
            // For eraseTime 2505 ms, the reply is not there at 1.8 s. Polls then run at 1.81 s,
            // 1.82 s and so on, and the first one at or past 2.505 s is 2.51 s.
            const Micros finalAt = frameAt + c.finalAfter;
            EXPECT_EQ(bench.recordedAt("#P" + std::to_string(bases[sector] + 9) + "*"), finalAt);
            // The next sector's ERASE follows after its 1 s pause, counted from this sector's
            // final record.
            frameAt = finalAt + ms(1000);
        }
        EXPECT_EQ(bench.progress(), mainWriterRecords());
    }
}

TEST(MainFirmwareWriter, PrintsItsRecordsFrom11To99InOrderEachInItsPlaceAmongTheFrames) {
    MainWriterBench bench;
    EXPECT_TRUE(bench.write());
    const std::vector<int> expected = mainWriterRecords();
    EXPECT_EQ(bench.progress(), expected);
    // Record 55 is printed seven times across the writes.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), 55), 7);
    // 271 records in all, from 11 to 99.
    EXPECT_EQ(bench.progress().size(), 271u);
    // 53 comes only once WRITE_START is out and 98 only once WRITE_END is, each
    // before its reply is waited for: at the same virtual moment as the frame,
    // so only the order tells.
    EXPECT_EQ(bench.journal(), mainWriterJournal());
    // The writer ends 1 s after 99.
    EXPECT_EQ(bench.rig.loop.now(), bench.recordedAt("#P99*") + ms(1000));
}

// A file shorter than IMAGE_SIZE, or no file at all, fails with nothing printed or sent. A longer
// file succeeds, sends only its first IMAGE_SIZE bytes and ignores the 4097 extra.
TEST(MainFirmwareWriter, ImagesOfEveryLengthAreHandledSafely) {
    const struct {
        const char* name;
        std::optional<std::size_t> size;  // none: no file at all
        bool result;
    } cases[] = {
        {"missing", std::nullopt, false},
        {"empty", 0, false},
        {"one byte short", IMAGE_SIZE - 1, false},
        {"exact", IMAGE_SIZE, true},
        {"longer", IMAGE_SIZE + 4097, true},
    };
    for (const auto& c : cases) {
        WriterBench bench;
        // For the missing case the image is empty and is never placed in the folder.
        const Bytes image = patternedImage(c.size.value_or(0), 11);
        if (c.size) bench.folder.write("main-1.44.bin", image);
        EXPECT_EQ(bench.writer().writeFlash("main"), c.result) << c.name;
        if (!c.result) {
            EXPECT_TRUE(bench.rig.output.records().empty()) << c.name;
            EXPECT_TRUE(bench.rig.device.frames().empty()) << c.name;
            continue;
        }
        Bytes written;
        for (const Bytes& frame : bench.framesOf(K::Write)) written.insert(written.end(), frame.begin() + 10, frame.end());
        // Only the first IMAGE_SIZE bytes count, whatever the file's length.
        EXPECT_EQ(written, Bytes(image.begin(), image.begin() + IMAGE_SIZE)) << c.name;
    }
}

TEST(MainFirmwareWriter, RefusesWhatIsNotAReadableImageBeforeAnythingIsSentOrPrinted) {
    using Place = std::function<void(const std::filesystem::path&)>;
    std::vector<std::pair<std::string, Place>> cases;
    // One case for each kind in EVERY_NOT_A_FILE. Each places that kind of non-file at the image's
    // path.
    for (const NotAFile kind : EVERY_NOT_A_FILE) {
        cases.emplace_back(describe(kind), [kind](const std::filesystem::path& file) { placeNotAFile(file, kind); });
    }
    // All the bytes sent are there, but not the file whose size was taken.
    cases.emplace_back("a file whose read gives other than its size", [](const std::filesystem::path& file) {
        placeFileOfUntrueSize(file, UntrueSize::AsManyAsAskedFor);
    });
    for (const auto& [name, place] : cases) {
        SCOPED_TRACE(name);
        WriterBench bench;
        // The same path MainWriterBench writes to, so the writer looks exactly here.
        place(bench.folder.path() / "main-1.44.bin");
        EXPECT_FALSE(bench.writer().writeFlash("main"));
        EXPECT_TRUE(bench.rig.output.records().empty());
        EXPECT_TRUE(bench.rig.device.frames().empty());
    }
}

// A refused reply is seen at the first 10 ms poll and ends the writer there. A late answer counts
// only inside its limit: 250 s passes for ERASE and WRITE, but 6 s fails WRITE_START and WRITE_END
// at 5.02 s. INFO's outcome is known 500 ms after its frame.
TEST(MainFirmwareWriter, WaitsForEachFramesReplyWithinItsOwnLimitAndStopsAtTheStepThatFailed) {
    const Bytes wrong{0x00, 0x01};
    // A frame's reply wait fails after its limit plus two 10 ms polls: 30,002
    // polls (300.02 s) for ERASE and WRITE, 502 (5.02 s) for WRITE_START and
    // WRITE_END. ERASE's polls start after the nine records of 1.8 s.
    const Micros longWait = ms(300020);
    const Micros shortWait = ms(5020);
    // framesSent counts every frame up to the failing one: INFO is 1, the ERASE frames 2 to 5,
    // WRITE_START 6, WRITE n (counted from 0) is 7 + n, and WRITE_END 231.
    const struct {
        const char* name;
        Misbehaviour misbehaviour;
        bool result;
        int lastRecord;
        K lastFrame;
        std::size_t framesSent;
        // From the last frame sent to the writer's end, when it failed.
        std::optional<Micros> endsAfterLastFrame;
    } cases[] = {
        {"INFO unanswered", reactionAt(K::Info, 0, silence()), false, 12, K::Info, 1, ms(500)},
        {"INFO rejected", reactionAt(K::Info, 0, reply({0xF9, 0x00, 0x05})), false, 12, K::Info, 1, ms(500)},
        {"sector 7 unanswered", reactionAt(K::Erase, 0, silence()), false, 21, K::Erase, 2, ms(1800) + longWait},
        {"sector 7 answered after 250 s", reactionAt(K::Erase, 0, reply({0x28, 0x00}, ms(250000))), true, 99,
         K::WriteEnd, 231, std::nullopt},
        {"sector 6 refused", reactionAt(K::Erase, 1, reply(wrong)), false, 31, K::Erase, 3, ms(1800)},
        {"sector 5 refused", reactionAt(K::Erase, 2, reply(wrong)), false, 41, K::Erase, 4, ms(1800)},
        {"sector 4 answered with one byte", reactionAt(K::Erase, 3, reply({0x28})), false, 51, K::Erase, 5,
         ms(1800) + longWait},
        {"WRITE_START refused", reactionAt(K::WriteStart, 0, reply({0x39, 0x00})), false, 53, K::WriteStart, 6, ms(10)},
        {"WRITE_START unanswered", reactionAt(K::WriteStart, 0, silence()), false, 53, K::WriteStart, 6, shortWait},
        {"WRITE_START answered after 6 s", reactionAt(K::WriteStart, 0, reply({0x38, 0x00}, ms(6000))), false, 53,
         K::WriteStart, 6, shortWait},
        {"first WRITE refused", reactionAt(K::Write, 0, reply({0x28, 0x00})), false, 55, K::Write, 7, ms(10)},
        {"first WRITE answered after 250 s", reactionAt(K::Write, 0, reply({0x39, 0x00}, ms(250000))), true, 99,
         K::WriteEnd, 231, std::nullopt},
        {"WRITE 100 refused", reactionAt(K::Write, 100, reply(wrong)), false, mainWriteRecords()[99], K::Write, 107,
         ms(10)},
        {"last WRITE unanswered", reactionAt(K::Write, 223, silence()), false, 96, K::Write, 230, longWait},
        {"WRITE_END refused", reactionAt(K::WriteEnd, 0, reply(wrong)), false, 98, K::WriteEnd, 231, ms(10)},
        {"WRITE_END unanswered", reactionAt(K::WriteEnd, 0, silence()), false, 98, K::WriteEnd, 231, shortWait},
        {"WRITE_END answered after 6 s", reactionAt(K::WriteEnd, 0, reply({0x3A, 0x00}, ms(6000))), false, 98,
         K::WriteEnd, 231, shortWait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainWriterBench bench;
        bench.device.misbehaviour = c.misbehaviour;
        EXPECT_EQ(bench.write(), c.result);
        ASSERT_FALSE(bench.progress().empty());
        EXPECT_EQ(bench.progress().back(), c.lastRecord);
        const auto& frames = bench.rig.device.frames();
        ASSERT_EQ(frames.size(), c.framesSent) << describe(bench.kinds());
        EXPECT_EQ(kindOf(frames.back().bytes), c.lastFrame);
        // Successful cases have no end time to compare.
        if (c.endsAfterLastFrame) {
            EXPECT_EQ(bench.rig.loop.now() - frames.back().at, *c.endsAfterLastFrame);
        }
        // A failure leaves the serial port open; the writer closes nothing on its way out.
        ASSERT_NE(bench.link->serialPort(), nullptr);
        EXPECT_TRUE(bench.link->serialPort()->isOpen()) << "the port stays open";
    }
}

}  // namespace
}  // namespace velmor
