#include <gtest/gtest.h>

#include "flash/main_firmware_plan.hpp"
#include "tests/unit/flash_writer_probe.hpp"

namespace velmor {
namespace {

using namespace test;
using K = FrameKind;

constexpr std::size_t IMAGE_SIZE = 458752;

struct MainWriterBench : WriterBench {
    Bytes image = sim::patternedImage(IMAGE_SIZE, 3);
    MainWriterBench() { folder.write("main-1.44.bin", image); }
    bool write() { return writer().writeFlash("main"); }
};

TEST(WriteFlash, AnUnknownModeDoesNothingAtAll) {
    for (const char* mode : {"", "Main", "MAIN", "main ", "Contents", "mainx"}) {
        MainWriterBench bench;
        EXPECT_FALSE(bench.writer().writeFlash(mode)) << mode;
        EXPECT_TRUE(bench.rig.output.records().empty()) << mode;
        EXPECT_TRUE(bench.rig.device.frames().empty()) << mode;
        EXPECT_EQ(bench.rig.loop.now(), Micros{0}) << mode;
    }
}

TEST(MainFirmwareWriter, WritesTheImageFrameByFrameFromTheApplicationRegion) {
    MainWriterBench bench;
    EXPECT_TRUE(bench.write());

    std::vector<K> expected{K::Info, K::Erase, K::Erase, K::Erase, K::Erase, K::WriteStart};
    expected.insert(expected.end(), 224, K::Write);
    expected.push_back(K::WriteEnd);
    EXPECT_EQ(bench.kinds(), expected) << describe(bench.kinds());

    const auto erases = bench.framesOf(K::Erase);
    EXPECT_EQ(erases, (std::vector<Bytes>{{0x20, 0x01, 0x07}, {0x20, 0x01, 0x06}, {0x20, 0x01, 0x05}, {0x20, 0x01, 0x04}}));
    EXPECT_EQ(bench.framesOf(K::WriteStart), std::vector<Bytes>{(Bytes{0x30, 0x00})});
    EXPECT_EQ(bench.framesOf(K::WriteEnd), std::vector<Bytes>{(Bytes{0x32, 0x00})});

    const auto writes = bench.framesOf(K::Write);
    const Bytes firstHeader{0x31, 0x08, 0x00, 0x00, 0x01, 0x08, 0x00, 0x08, 0x00, 0x00};
    const Bytes lastHeader{0x31, 0x08, 0x00, 0xF8, 0x07, 0x08, 0x00, 0x08, 0x00, 0x00};
    EXPECT_EQ(Bytes(writes.front().begin(), writes.front().begin() + 10), firstHeader);
    EXPECT_EQ(Bytes(writes.back().begin(), writes.back().begin() + 10), lastHeader);
    Bytes written;
    for (const Bytes& frame : writes) {
        ASSERT_EQ(frame.size(), 2058u);
        written.insert(written.end(), frame.begin() + 10, frame.end());
    }
    EXPECT_EQ(written, bench.image);
}

TEST(MainFirmwareWriter, ErasesEachSectorAfterASecondAndPrintsNineRecordsWhileItErases) {
    for (const Micros eraseTime : {ms(1), ms(2505)}) {
        MainWriterBench bench;
        bench.device.misbehaviour = [eraseTime](const Bytes&, K kind, std::size_t) -> std::optional<sim::Reaction> {
            if (kind == K::Erase) return sim::reply({0x28, 0x00}, eraseTime);
            return std::nullopt;
        };
        EXPECT_TRUE(bench.write());
        // INFO takes 0.5 s; every sector starts with a 1 s pause.
        Micros frameAt = ms(500 + 1000);
        const int bases[] = {13, 23, 33, 43};
        for (std::size_t sector = 0; sector < 4; ++sector) {
            EXPECT_EQ(bench.sentAt(K::Erase, sector), frameAt);
            for (int k = 0; k < 9; ++k) {
                EXPECT_EQ(bench.recordedAt("#P" + std::to_string(bases[sector] + k) + "*"), frameAt + ms(200 * (k + 1)));
            }
            // An answer within the 1.8 s is complete before the reply wait starts;
            // a later one is picked up by the next 10 ms poll.
            const Micros finalAt = eraseTime <= ms(1800) ? frameAt + ms(1800) : frameAt + ms(2510);
            EXPECT_EQ(bench.recordedAt("#P" + std::to_string(bases[sector] + 9) + "*"), finalAt);
            frameAt = finalAt + ms(1000);
        }
    }
}

TEST(MainFirmwareWriter, PrintsItsRecordsFrom11To99InOrder) {
    MainWriterBench bench;
    EXPECT_TRUE(bench.write());
    std::vector<int> expected = concat({{11, 12}, range(13, 52), {53, 54, 55}});
    for (std::size_t j = 0; j < 224; ++j) expected.push_back(main_plan::writeProgress(j, 224));
    expected.insert(expected.end(), {98, 99});
    EXPECT_EQ(bench.progress(), expected);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), 55), 7);
    EXPECT_EQ(bench.progress().size(), 271u);
    // 98 comes only once WRITE_END is out; the writer ends 1 s after 99.
    EXPECT_GE(bench.recordedAt("#P98*"), bench.sentAt(K::WriteEnd));
    EXPECT_EQ(bench.rig.loop.now(), bench.recordedAt("#P99*") + ms(1000));
}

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
        const Bytes image = sim::patternedImage(c.size.value_or(0), 11);
        if (c.size) bench.folder.write("main-1.44.bin", image);
        EXPECT_EQ(bench.writer().writeFlash("main"), c.result) << c.name;
        if (!c.result) {
            EXPECT_TRUE(bench.rig.output.records().empty()) << c.name;
            EXPECT_TRUE(bench.rig.device.frames().empty()) << c.name;
            continue;
        }
        Bytes written;
        for (const Bytes& frame : bench.framesOf(K::Write)) written.insert(written.end(), frame.begin() + 10, frame.end());
        EXPECT_EQ(written, Bytes(image.begin(), image.begin() + IMAGE_SIZE)) << c.name;
    }
}

TEST(MainFirmwareWriter, RefusesWhatIsNotAReadableImageBeforeAnythingIsSentOrPrinted) {
    for (const sim::NotAFile kind : sim::EVERY_NOT_A_FILE) {
        WriterBench bench;
        sim::placeNotAFile(bench.folder.path() / "main-1.44.bin", kind);
        EXPECT_FALSE(bench.writer().writeFlash("main")) << sim::describe(kind);
        EXPECT_TRUE(bench.rig.output.records().empty()) << sim::describe(kind);
        EXPECT_TRUE(bench.rig.device.frames().empty()) << sim::describe(kind);
    }
}

TEST(MainFirmwareWriter, StopsAtTheStepThatFailedWithItsLastRecord) {
    const auto failAt = [](K kind, std::size_t ordinal, std::optional<Bytes> reply) -> sim::Misbehaviour {
        return [=](const Bytes&, K seen, std::size_t n) -> std::optional<sim::Reaction> {
            if (seen != kind || n != ordinal) return std::nullopt;
            return reply ? sim::reply(*reply) : sim::silence();
        };
    };
    const Bytes wrong{0x00, 0x01};
    const struct {
        const char* name;
        sim::Misbehaviour misbehaviour;
        int lastRecord;
        K lastFrame;
        std::size_t framesSent;
    } cases[] = {
        {"INFO unanswered", failAt(K::Info, 0, std::nullopt), 12, K::Info, 1},
        {"INFO rejected", failAt(K::Info, 0, Bytes{0xF9, 0x00, 0x05}), 12, K::Info, 1},
        {"sector 7 unanswered", failAt(K::Erase, 0, std::nullopt), 21, K::Erase, 2},
        {"sector 6 refused", failAt(K::Erase, 1, wrong), 31, K::Erase, 3},
        {"sector 5 refused", failAt(K::Erase, 2, wrong), 41, K::Erase, 4},
        {"sector 4 answered with one byte", failAt(K::Erase, 3, Bytes{0x28}), 51, K::Erase, 5},
        {"WRITE_START refused", failAt(K::WriteStart, 0, Bytes{0x39, 0x00}), 53, K::WriteStart, 6},
        {"WRITE_START unanswered", failAt(K::WriteStart, 0, std::nullopt), 53, K::WriteStart, 6},
        {"first WRITE refused", failAt(K::Write, 0, Bytes{0x28, 0x00}), 55, K::Write, 7},
        {"WRITE 100 refused", failAt(K::Write, 100, wrong), main_plan::writeProgress(99, 224), K::Write, 107},
        {"last WRITE unanswered", failAt(K::Write, 223, std::nullopt), 96, K::Write, 230},
        {"WRITE_END refused", failAt(K::WriteEnd, 0, wrong), 98, K::WriteEnd, 231},
    };
    for (const auto& c : cases) {
        MainWriterBench bench;
        bench.device.misbehaviour = c.misbehaviour;
        EXPECT_FALSE(bench.write()) << c.name;
        EXPECT_EQ(bench.progress().back(), c.lastRecord) << c.name;
        EXPECT_EQ(bench.rig.device.frames().size(), c.framesSent) << c.name << ": " << describe(bench.kinds());
        EXPECT_EQ(bench.kinds().back(), c.lastFrame) << c.name;
        ASSERT_NE(bench.link->serialPort(), nullptr);
        EXPECT_TRUE(bench.link->serialPort()->isOpen()) << c.name << ": the port stays open";
    }
}

}  // namespace
}  // namespace velmor
