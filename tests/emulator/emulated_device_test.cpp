#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/emulator/emulated_device.hpp"
#include "tests/emulator/model_bench.hpp"
#include "tests/emulator/pty_host.hpp"
#include "tests/sim/temp_dir.hpp"

namespace velmor::emulator {
namespace {

using namespace test;
using namespace std::chrono_literals;

// What an idle second of the device's thread may cost the process in CPU time
// on a loaded machine. A thread that spins spends most of each second on a
// core; one that sleeps in poll, well under a millisecond.
constexpr auto IDLE_SECOND_CPU_LIMIT = 300ms;

// A new path for each device, in a folder of the suite's own that goes with it.
std::filesystem::path uniqueLink() {
    static const sim::TempDir folder;
    static int count = 0;
    return folder.path() / ("device-" + std::to_string(count++));
}

std::chrono::microseconds processorTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TEST(EmulatedDevice, ServesAHostOnItsPathAndShowsTheLineSettings) {
    EmulatedDevice device(uniqueLink(), healthyConfig());
    device.start();
    PtyHost host(device.path());
    host.send(INFO);
    const Bytes reply = host.receive(64);
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_EQ(reply[0], 0xF9);
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(device.baudRate(), 921'600u);
    EXPECT_TRUE(device.present());
    const auto log = device.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].entry.kind, RequestKind::Info);
    EXPECT_GE(log[0].at, device.startedAt());
    EXPECT_LE(log[0].at, EmulatedDevice::Clock::now());
}

TEST(EmulatedDevice, TakesEntryTextsAndFlashesTheExternalFlash) {
    // A text ends after a second without bytes, and the second text goes out
    // only once the device has ended the first: no gap to guess. A second is
    // also far longer than a busy machine may hold a frame's pieces apart.
    DeviceConfig config = healthyConfig();
    config.interByteTimeout = 1s;
    EmulatedDevice device(uniqueLink(), config);
    device.start();
    PtyHost host(device.path());
    host.send(bytesOf(TEXTS.first));
    ASSERT_TRUE(device.waitUntil([](const DeviceModel& model) { return model.counters().texts == 1; }, 10s));
    host.send(bytesOf(TEXTS.second));
    ASSERT_TRUE(device.waitUntil([](const DeviceModel& model) { return model.mode() == Mode::Diag; }, 10s));

    host.send(eraseBlock(2));
    EXPECT_EQ(host.receive(2), (Bytes{0x28, 0x00}));
    host.send(WRITE_START);
    EXPECT_EQ(host.receive(2), (Bytes{0x38, 0x00}));
    Bytes written;
    for (std::uint32_t i = 0; i < 32; ++i) {
        const Bytes data = chunk(static_cast<Byte>(i));
        host.send(writeFrame(0x2'0000 + i * 2048, data));
        EXPECT_EQ(host.receive(2), (Bytes{0x39, 0x00})) << i;
        written.insert(written.end(), data.begin(), data.end());
    }
    host.send(WRITE_END);
    EXPECT_EQ(host.receive(2), (Bytes{0x3A, 0x00}));
    EXPECT_EQ(device.externalFlash(0x2'0000, 0x1'0000), written);
    EXPECT_EQ(device.externalChecksum(0x2'0000, 0x1'0000), crc32(written));
    EXPECT_EQ(device.counters().writes, 32u);
}

TEST(EmulatedDevice, VanishesOnResetAndComesBackUnderTheSamePath) {
    DeviceConfig config = healthyConfig(Mode::Diag);
    config.disappearOnReset = ResetDisappearance{20ms, 300ms};
    EmulatedDevice device(uniqueLink(), config);
    device.start();
    {
        PtyHost host(device.path());
        host.send(UPDATE);
        EXPECT_EQ(host.receive(2), (Bytes{0xFB, 0x00}));
        host.send(RESET);
        EXPECT_EQ(host.receive(2), (Bytes{0xFC, 0x00}));
        EXPECT_TRUE(host.hangsUp(2s));
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!device.present() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(device.present());
    PtyHost again(device.path());
    again.send(INFO);
    const Bytes reply = again.receive(64);
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_EQ(reply[2], 1) << "restarted into the recovery loader";
}

TEST(EmulatedDevice, FaultsAddedDuringARunHitLaterRequests) {
    EmulatedDevice device(uniqueLink(), healthyConfig());
    device.start();
    PtyHost host(device.path());
    host.send(INFO);
    EXPECT_EQ(host.receive(64).size(), 64u);
    device.addFault(parseFaultRule("INFO#1=silent"));
    device.addFault(parseFaultRule("INFO#2=pieces:2:30"));
    host.send(INFO);
    EXPECT_TRUE(host.receive(1, 300ms).empty());
    // Taken before the request leaves: the device may read it before send returns.
    const auto sent = std::chrono::steady_clock::now();
    host.send(INFO);
    EXPECT_EQ(host.receive(64).size(), 64u);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 30ms) << "the second piece came 30 ms after the first";
    const auto infos = device.requests(RequestKind::Info);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[1].faults, "silent");
}

TEST(EmulatedDevice, AStalledDeviceLeavesTheHostsBytesUnreadAndRepeatsItsAnswer) {
    EmulatedDevice device(uniqueLink(), healthyConfig(Mode::Diag));
    device.stallReading(ReadingStall{RequestKind::WriteStart, 0, 50ms});
    device.start();
    PtyHost host(device.path());
    EXPECT_FALSE(device.stalledSince());
    host.send(WRITE_START);
    EXPECT_EQ(host.receive(2), (Bytes{0x38, 0x00}));
    ASSERT_TRUE(device.stalledSince());

    // The answer comes again and again, as if every later frame were taken.
    EXPECT_EQ(host.receive(6, 1s), (Bytes{0x38, 0x00, 0x38, 0x00, 0x38, 0x00}));
    const auto before = processorTime();
    host.send(writeFrame(0, chunk(1)));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(device.requests(RequestKind::Write).empty()) << "what the host wrote stays unread";
    EXPECT_LT(processorTime() - before, IDLE_SECOND_CPU_LIMIT) << "a stalled device sleeps between its answers";
}

TEST(EmulatedDevice, HoldsItsLineByAFileLockAndSeesWhoOpensIt) {
    EmulatedDevice device(uniqueLink(), healthyConfig());
    device.holdByLock(true);
    OpenWatch watch = device.watchOpens();
    struct stat status {};
    ASSERT_EQ(::stat(device.path().c_str(), &status), 0);
    EXPECT_FALSE(watch.opened()) << "looking at the path is no open";

    const int other = ::open(device.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_TRUE(watch.opened());
    const int locked = ::flock(other, LOCK_EX | LOCK_NB);
    const int error = errno;
    EXPECT_NE(locked, 0) << "another opener meets the lock";
    EXPECT_EQ(error, EWOULDBLOCK);
    device.holdByLock(false);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "let go, the line is free";
    ::close(other);
}

// The device thread sleeps in poll: with the port closed, with the line in
// use but idle, and after the device vanished for good.
TEST(EmulatedDevice, SleepsWhileNothingHappens) {
    DeviceConfig config = healthyConfig();
    config.faults = {parseFaultRule("@400=disappear")};
    EmulatedDevice device(uniqueLink(), config);
    device.start();
    const auto before = processorTime();
    { PtyHost host(device.path()); }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (device.present() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(device.present());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(processorTime() - before, IDLE_SECOND_CPU_LIMIT);
}

TEST(EmulatedDevice, StopsPromptlyWithRepliesStillPending) {
    DeviceConfig config = healthyConfig();
    config.faults = {parseFaultRule("INFO#*=late:10000")};
    auto device = std::make_unique<EmulatedDevice>(uniqueLink(), config);
    device->start();
    PtyHost host(device->path());
    host.send(INFO);
    ASSERT_TRUE(device->waitUntil([](const DeviceModel& model) { return model.counters().received(RequestKind::Info) == 1; }, 2s));
    const auto begin = std::chrono::steady_clock::now();
    const std::filesystem::path link = device->path();
    device.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s) << "the reply due in 10 s is not waited for";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

}  // namespace
}  // namespace velmor::emulator
