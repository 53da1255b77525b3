// The real programs against what a careless or hostile installation hands them
// in place of their image files, and against a caller whose pipe is
// non-blocking.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/e2e_bench.hpp"
#include "tests/e2e/programs.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::e2e {
namespace {

using namespace std::chrono_literals;
using emulator::Mode;
using emulator::RequestKind;

constexpr std::uint32_t APPLICATION_BASE = 0x08010000;
constexpr std::size_t MAIN_IMAGE_SIZE = 458752;

// --- images that are not readable regular files ----------------------------------

struct ImageCase {
    const char* program;
    const char* image;
    // The program's last record before its writer reads the image.
    int recordBeforeWriter;
    Mode startMode;
};

void PrintTo(const ImageCase& c, std::ostream* out) { *out << std::filesystem::path(c.program).filename().string(); }

class ImageThatIsNotAFile : public ::testing::TestWithParam<std::tuple<ImageCase, sim::NotAFile>> {};

TEST_P(ImageThatIsNotAFile, IsRefusedAtOnceBeforeAnythingIsErased) {
    const auto& [program, kind] = GetParam();
    E2eBench bench(program.program, deviceConfig(program.startMode));
    sim::placeNotAFile(bench.installation.folder() / program.image, kind);

    const ProgramResult result = bench.run(60s);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_FALSE(result.progress().empty());
    EXPECT_EQ(result.progress().back(), program.recordBeforeWriter) << "the writer prints nothing";
    EXPECT_LT(seconds(result.elapsed - result.lines.back().at), 2.0) << "the writer gives up at once";
    EXPECT_TRUE(bench.device.requests(RequestKind::Erase).empty());
    EXPECT_TRUE(bench.device.requests(RequestKind::Write).empty());
}

INSTANTIATE_TEST_SUITE_P(
    BothWriters, ImageThatIsNotAFile,
    ::testing::Combine(::testing::Values(ImageCase{MAIN_PROGRAM, "main-1.44.bin", 10, Mode::RecoveryLoader},
                                         ImageCase{CONTENTS_PROGRAM, "contents-1.0.0.2.bin", 3, Mode::Application}),
                       ::testing::ValuesIn(sim::EVERY_NOT_A_FILE)),
    [](const auto& test) {
        const std::string program = std::get<0>(test.param).program == MAIN_PROGRAM ? "Main" : "Contents";
        std::string kind = sim::describe(std::get<1>(test.param));
        std::erase_if(kind, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
        return program + "_" + kind;
    });

// --- an empty contents image ---------------------------------------------------------

TEST(ContentsImage, AnEmptyImageIsRefusedBeforeAnythingIsErased) {
    E2eBench bench(CONTENTS_PROGRAM, deviceConfig());
    bench.installation.write("contents-1.0.0.2.bin", Bytes{});

    const ProgramResult result = bench.run(60s);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.progress(), (std::vector<int>{1, 2, 3}));
    // The restart road's requests and nothing of the writer, not even its INFO.
    EXPECT_EQ(bench.received(), (std::vector<std::string>{"INFO", "RESET", "TEXT", "TEXT", "INFO"}));
    EXPECT_TRUE(bench.device.requests(RequestKind::Erase).empty());
    EXPECT_GE(result.elapsed, 12500ms) << "the restart road's waits";
    ASSERT_FALSE(result.lines.empty());
    EXPECT_LT(seconds(result.elapsed - result.lines.back().at), 2.0) << "the writer gives up at once";
}

// --- a huge main image ----------------------------------------------------------------

TEST(MainImage, OnlyTheBytesSentAreReadOfAHugeSparseFile) {
    E2eBench bench(MAIN_PROGRAM, deviceConfig(Mode::RecoveryLoader));
    const Bytes image = sim::patternedImage(MAIN_IMAGE_SIZE, 77);
    const std::filesystem::path file = bench.installation.write("main-1.44.bin", image);
    // 3 GiB, nearly all of it a hole: reading it whole would take 3 GiB of memory.
    std::filesystem::resize_file(file, 3ull << 30);

    const ProgramResult result = bench.run(120s);

    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_FALSE(result.progress().empty());
    EXPECT_EQ(result.progress().back(), 100);
    EXPECT_EQ(bench.device.internalFlash(APPLICATION_BASE, MAIN_IMAGE_SIZE), image);
    // A normal run peaks at a few MiB (tens under the sanitizers).
    EXPECT_LT(result.peakResidentKiB, 256 * 1024) << "KiB";
}

// --- a program that runs out of memory ---------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
constexpr bool UNDER_ADDRESS_SANITIZER = __has_feature(address_sanitizer);
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

TEST(OutOfMemory, TheProgramSaysSoInOneLineAndGivesTheLineBack) {
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "the address sanitizer needs far more address space than the limit";
    // The contents writer takes 32 MiB for its image; the rest of the program
    // lives in a few MiB.
    E2eBench bench(CONTENTS_PROGRAM, deviceConfig(), emulator::cookedSettings());
    bench.installation.write("contents-1.0.0.2.bin", sim::patternedImage(4096, 3));
    const termios own = *bench.device.lineSettings();
    RunOptions options;
    options.timeout = 60s;
    options.addressSpaceLimit = 24u << 20;

    const ProgramResult result = bench.run(options);

    EXPECT_EQ(result.signal, 0) << "not aborted";
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.progress(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(result.errors, "velmor_update_contents: stopped: std::bad_alloc\n");
    EXPECT_TRUE(bench.device.requests(RequestKind::Erase).empty());
    EXPECT_TRUE(emulator::sameSettings(*bench.device.lineSettings(), own)) << "the device's own settings are back";
    EXPECT_EQ(bench.device.exclusiveFlag(), false) << "no exclusive flag is left behind";
}

// --- a caller whose pipe does not block ------------------------------------------------

TEST(RecordOutput, AFullNonBlockingPipeIsWaitedForAndEveryRecordArrives) {
    E2eBench bench(MAIN_PROGRAM, deviceConfig(Mode::RecoveryLoader));
    bench.installation.write("main-1.44.bin", sim::patternedImage(MAIN_IMAGE_SIZE, 5));

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // The smallest pipe there is, left non-blocking by the caller, and nearly
    // full already: the program's records overflow it early in the run.
    ASSERT_GT(::fcntl(pipe[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(::fcntl(pipe[1], F_SETFL, ::fcntl(pipe[1], F_GETFL) | O_NONBLOCK), 0);
    const std::string filler(4096 - 64, '.');
    ASSERT_EQ(::write(pipe[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

    // The reader comes late, then reads everything until the program has gone.
    std::string output;
    std::thread reader([&] {
        std::this_thread::sleep_for(6s);
        char chunk[4096];
        for (ssize_t got; (got = ::read(pipe[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<std::size_t>(got));
    });
    RunOptions options;
    options.timeout = 120s;
    options.standardOutput = pipe[1];
    const ProgramResult result = bench.run(options);
    ::close(pipe[1]);
    reader.join();
    ::close(pipe[0]);

    ASSERT_FALSE(result.timedOut) << "still running after 120 s: killed";
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_EQ(output.substr(0, filler.size()), filler);
    ProgramResult records;
    std::string rest = output.substr(filler.size());
    for (std::size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1)) {
        records.lines.push_back(OutputLine{{}, rest.substr(0, end)});
    }
    EXPECT_EQ(rest, "") << "no record is cut short";
    const std::vector<int> progress = records.progress();
    ASSERT_EQ(progress.size(), 10u + 271u + 1u);
    EXPECT_EQ(progress.front(), 1);
    EXPECT_EQ(progress.back(), 100);
}

}  // namespace
}  // namespace velmor::e2e
