// velmor_benchmark: whole runs of the flashing programs against an emulated
// device on a pseudo-terminal, measured against the procedure's floor.
//
// The floor of a program is the sum of its fixed waits plus one 10 ms reply
// poll per flash exchange: what a healthy device that answers at once costs.
// Everything above it is the program's own overhead (timer slack, wake-up
// latency, the work between two waits). Each run is checked first (exit 0,
// every record of a healthy run in order, the image byte-exact in the
// emulated flash), so a broken run never shows a figure. The floor counts on
// the emulated device replying as soon as a request's last byte is read: its
// reply time is measured first.
//
//   velmor_benchmark [--program main|contents|all]
//
// Exit status: 0 when every run succeeded, whether or not its aims were met;
// 1 when a run failed; 2 for a bad command line.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/program_run.hpp"
#include "tests/emulator/emulated_device.hpp"
#include "tests/emulator/model_bench.hpp"
#include "tests/emulator/pty_host.hpp"
#include "tests/sim/device_config.hpp"
#include "tests/sim/progress_tables.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using emulator::EmulatedDevice;
using emulator::RequestKind;

constexpr std::size_t WRITE_DATA_LENGTH = 2048;
constexpr double POLL_SECONDS = 0.010;

struct Aims {
    double wallOverFloor;
    double cpuShareOfWall;
    double peakResidentMiB;
};

struct Benchmark {
    const char* option;  // the --program value
    const char* name;
    const char* binary;
    const char* imageName;
    std::size_t imageSize;
    double floorSeconds;
    Aims aims;
    std::chrono::seconds timeout;
    std::vector<int> (*records)();  // every record of a healthy run, in order
};

// velmor_update_main: 13.5 s before the writer (settle, probe, entry, INFO,
// UPDATE, RESET, the 8 s restart, INFO), the writer's INFO, four erases each
// after a 1.0 s pause with nine 0.2 s records while it runs (its reply is in by
// then), one poll each for WRITE_START, the 224 WRITEs and WRITE_END, and the
// final 1.0 s.
constexpr std::size_t MAIN_FRAMES = 458'752 / WRITE_DATA_LENGTH;
constexpr double MAIN_FLOOR = 13.5 + 0.5 + 4 * (1.0 + 9 * 0.2) + (1 + MAIN_FRAMES + 1) * POLL_SECONDS + 1.0;

// velmor_update_contents: 12.5 s before the writer (settle, probe, RESET, the
// 8 s restart, entry, INFO), the writer's INFO, then one poll for each of the
// 512 ERASEs, WRITE_START, the 16,384 WRITEs of the whole 32 MiB and WRITE_END,
// and the final 1.0 s.
constexpr std::size_t CONTENTS_FLASH = 32 * 1024 * 1024;
constexpr std::size_t CONTENTS_FRAMES = CONTENTS_FLASH / WRITE_DATA_LENGTH;
constexpr double CONTENTS_FLOOR = 12.5 + 0.5 + (512 + 1 + CONTENTS_FRAMES + 1) * POLL_SECONDS + 1.0;

const Benchmark BENCHMARKS[] = {
    {"main", "velmor_update_main", VELMOR_MAIN_BINARY, "main-1.44.bin", 458'752, MAIN_FLOOR, {1.02, 0.02, 8.0}, 90s, sim::mainRecords},
    {"contents", "velmor_update_contents", VELMOR_CONTENTS_BINARY, "contents-1.0.0.2.bin", CONTENTS_FLASH,
     CONTENTS_FLOOR, {1.02, 0.03, 40.0}, 400s, sim::contentsRecords},
};

// --- one benchmark ----------------------------------------------------------------

// Where the program writes its image, to the end of that flash region.
Bytes writtenFlash(const Benchmark& benchmark, const Bytes& image, const EmulatedDevice& device) {
    if (std::string_view(benchmark.option) == "main") {
        return device.internalFlash(0x0801'0000, static_cast<std::uint32_t>(image.size()));
    }
    return device.externalFlash(0, static_cast<std::uint32_t>(CONTENTS_FLASH));
}

// The image, followed by erased bytes up to the end of the region.
bool imageLanded(const Benchmark& benchmark, const Bytes& image, const EmulatedDevice& device) {
    const Bytes flash = writtenFlash(benchmark, image, device);
    if (flash.size() < image.size() || !std::equal(image.begin(), image.end(), flash.begin())) return false;
    return std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(),
                       [](Byte byte) { return byte == 0xFF; });
}

// The mean time from one WRITE request to the next, as the device saw them:
// one 10 ms poll plus whatever the program spends around it.
double writePeriodSeconds(const EmulatedDevice& device) {
    const std::vector<emulator::LogEntry> writes = device.requests(RequestKind::Write);
    if (writes.size() < 2) return 0;
    return std::chrono::duration<double>(writes.back().at - writes.front().at).count() /
           static_cast<double>(writes.size() - 1);
}

struct Outcome {
    bool succeeded = false;
    std::string failure;
    e2e::ProgramResult run;
    double writePeriod = 0;
};

Outcome runBenchmark(const Benchmark& benchmark) {
    e2e::Installation installation{fs::path(benchmark.binary)};
    installation.writeSetting();
    const Bytes image = sim::patternedImage(benchmark.imageSize, 0x5eed1a6e);
    installation.write(benchmark.imageName, image);

    EmulatedDevice device(installation.folder() / "ttyVELMOR0", sim::testDeviceConfig());
    device.start();
    Outcome outcome;
    outcome.run = e2e::runProgram(installation.program(), {device.path().string()}, benchmark.timeout);
    device.stop();
    outcome.writePeriod = writePeriodSeconds(device);

    const e2e::ProgramResult& run = outcome.run;
    const std::vector<int> progress = run.progress();
    std::ostringstream failure;
    if (run.timedOut) {
        failure << "did not end within " << benchmark.timeout.count() << " s";
    } else if (run.exitStatus != 0) {
        failure << "exit status " << run.exitStatus << (run.signal ? ", signal " + std::to_string(run.signal) : "");
    } else if (progress != benchmark.records()) {
        failure << "the records differ from a healthy run's; last record "
                << (progress.empty() ? std::string("none") : std::to_string(progress.back()));
    } else if (!imageLanded(benchmark, image, device)) {
        failure << "the image is not byte-exact in the emulated flash";
    }
    if (!run.errors.empty()) failure << (failure.tellp() > 0 ? "; " : "") << "standard error: " << run.errors;
    outcome.failure = failure.str();
    outcome.succeeded = outcome.failure.empty();
    return outcome;
}

// --- the emulated device's reply time ---------------------------------------------

// From the moment a WRITE frame has been written to the moment its reply is in,
// over this many frames from a plain host.
constexpr std::uint32_t REPLY_SAMPLES = 200;
// The median the floors can live with: a fifth of a reply poll.
constexpr double REPLY_AIM_MS = 2.0;

struct ReplyTimes {
    std::string failure;  // empty when every frame was answered
    double medianMs = 0;
    double p90Ms = 0;
};

ReplyTimes measureReplyTimes() {
    namespace model = emulator::test;
    const sim::TempDir folder;
    EmulatedDevice device(folder.path() / "ttyVELMOR0", model::healthyConfig(emulator::Mode::Diag));
    device.start();
    model::PtyHost host(device.path());
    ReplyTimes times;
    host.send(model::WRITE_START);
    if (host.receive(2).size() != 2) {
        times.failure = "no reply to WRITE_START";
        return times;
    }
    std::vector<double> latencies;
    for (std::uint32_t i = 0; i < REPLY_SAMPLES; ++i) {
        host.send(model::writeFrame(i * static_cast<std::uint32_t>(WRITE_DATA_LENGTH), model::chunk(static_cast<Byte>(i))));
        const auto sent = std::chrono::steady_clock::now();
        if (host.receive(2) != Bytes{0x39, 0x00}) {
            times.failure = "no WRITE reply to frame " + std::to_string(i);
            return times;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    }
    std::sort(latencies.begin(), latencies.end());
    times.medianMs = latencies[latencies.size() / 2];
    times.p90Ms = latencies[latencies.size() * 9 / 10];
    return times;
}

// --- report ---------------------------------------------------------------------

void printReplyTimes(const ReplyTimes& times) {
    if (!times.failure.empty()) {
        std::printf("%-23s FAILED: %s\n", "emulated device reply", times.failure.c_str());
        return;
    }
    char median[32];
    std::snprintf(median, sizeof median, "%.3f ms", times.medianMs);
    std::printf("%-23s median %s%s, p90 %.3f ms (aim: median < %g ms, over %u WRITE frames)\n",
                "emulated device reply", median, times.medianMs < REPLY_AIM_MS ? " ok" : " MISSED", times.p90Ms,
                REPLY_AIM_MS, REPLY_SAMPLES);
    std::fflush(stdout);
}

std::string figure(const char* format, double value, bool met) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return std::string(text) + (met ? " ok" : " MISSED");
}

void printTitle() {
    std::printf("velmor_benchmark, %s build: floor = fixed waits + one 10 ms poll per flash exchange\n",
                VELMOR_BENCH_BUILD_TYPE);
}

void printColumns() {
    std::printf("%-23s %8s %8s  %-18s  %-18s  %-20s  %s\n", "program", "wall s", "floor s", "wall/floor",
                "CPU of wall", "peak RSS", "WRITE period");
}

void printRow(const Benchmark& benchmark, const Outcome& outcome) {
    if (!outcome.succeeded) {
        std::printf("%-23s FAILED: %s\n", benchmark.name, outcome.failure.c_str());
        return;
    }
    const e2e::ProgramResult& run = outcome.run;
    const double wallSeconds = e2e::seconds(run.elapsed);
    const double ratio = wallSeconds / benchmark.floorSeconds;
    const double share = run.cpuSeconds / wallSeconds;
    const double peak = static_cast<double>(run.peakResidentKiB) / 1024.0;
    std::printf("%-23s %8.2f %8.2f  %-18s  %-18s  %-20s  %.2f ms\n", benchmark.name, wallSeconds,
                benchmark.floorSeconds, figure("%.4f", ratio, ratio <= benchmark.aims.wallOverFloor).c_str(),
                figure("%.2f %%", share * 100, share < benchmark.aims.cpuShareOfWall).c_str(),
                figure("%.1f MiB", peak, peak < benchmark.aims.peakResidentMiB).c_str(), outcome.writePeriod * 1e3);
    char ratioAim[32];
    char shareAim[32];
    char peakAim[32];
    std::snprintf(ratioAim, sizeof ratioAim, "<= %.2f", benchmark.aims.wallOverFloor);
    std::snprintf(shareAim, sizeof shareAim, "< %g %%", benchmark.aims.cpuShareOfWall * 100);
    std::snprintf(peakAim, sizeof peakAim, "< %g MiB", benchmark.aims.peakResidentMiB);
    std::printf("%-23s %8s %8s  %-18s  %-18s  %-20s  %s\n", "  aim", "", "", ratioAim, shareAim, peakAim,
                "(poll 10.00 ms)");
    std::fflush(stdout);
}

int usage() {
    std::cerr << "usage: velmor_benchmark [--program main|contents|all]\n";
    return 2;
}

int run(int argc, char** argv) {
    std::string which = "all";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--program" && i + 1 < argc) {
            which = argv[++i];
        } else if (argument.rfind("--program=", 0) == 0) {
            which = argument.substr(10);
        } else {
            return usage();
        }
    }
    if (which != "all" && which != "main" && which != "contents") return usage();

    printTitle();
    const ReplyTimes replies = measureReplyTimes();
    printReplyTimes(replies);
    printColumns();
    bool allSucceeded = replies.failure.empty();
    for (const Benchmark& benchmark : BENCHMARKS) {
        if (which != "all" && which != benchmark.option) continue;
        const Outcome outcome = runBenchmark(benchmark);
        printRow(benchmark, outcome);
        allSucceeded = allSucceeded && outcome.succeeded;
    }
    return allSucceeded ? 0 : 1;
}

}  // namespace
}  // namespace velmor::bench

int main(int argc, char** argv) {
    try {
        return velmor::bench::run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "velmor_benchmark: " << error.what() << '\n';
        return 1;
    }
}
