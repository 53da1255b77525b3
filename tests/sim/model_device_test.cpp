/*
 * Drives a ModelDevice from a host port on the same simulated library and virtual loop, and checks
 * when bytes, removals and mode changes happen. Host opens the port after the device is plugged
 * in, sends blocks, and advances the loop to absolute virtual moments, recording each arrival and
 * removal at the loop's time.
 */
#include <gtest/gtest.h>

#include "tests/emulator/model_bench.hpp"
#include "tests/sim/model_device.hpp"

namespace velmor::sim {
namespace {

using emulator::DeviceConfig;
using emulator::Mode;
using emulator::ResetDisappearance;
using emulator::test::bytesOf;
using emulator::test::healthyConfig;
using emulator::test::TEXTS;

constexpr const char* PATH = "/dev/ttyVELMOR9";

// The host end: a port on the simulated library that records what arrives when.
struct Host final : PortCallbacks {
    VirtualEventLoop loop;
    SimPortLibrary ports{loop};
    std::shared_ptr<SerialPort> port;
    std::vector<std::pair<Micros, Bytes>> arrived;
    std::vector<Micros> removals;

    void dataReceived(SerialPort&, ByteView data) override { arrived.emplace_back(loop.now(), Bytes(data.begin(), data.end())); }
    void portRemoved(SerialPort&) override { removals.push_back(loop.now()); }
    void portError(SerialPort&, const PortError&) override {}
    void portOpened(SerialPort&) override {}

    bool open() {
        port = ports.portForPath(PATH);
        if (!port) return false;
        port->setCallbackTarget(this);
        port->open();
        return port->isOpen();
    }
    void send(const Bytes& bytes) { ASSERT_TRUE(port->send(bytes)); }
    // Moments are absolute, counted from the loop's start at 0, as the first test's arrival at
    // ms(10) shows.
    void waitUntil(Micros moment) { loop.runFor(std::chrono::duration_cast<Duration>(moment - loop.now())); }
};

// Erase is answered at 20 ms plus the 3 ms erase time, 23 ms; the faulted WIFI_OTA reply comes in
// two pieces, at 40 ms and 15 ms later at 55 ms; INFO is answered within its own moment.
TEST(ModelDevice, AnswersAtTheVirtualMomentsTheModelGives) {
    Host host;
    DeviceConfig config = healthyConfig(Mode::Diag);
    config.eraseTime = ms(3);
    config.faults = {emulator::parseFaultRule("WIFI_OTA#0=pieces:2:15")};
    ModelDevice device(host.ports, PATH, config);
    ASSERT_TRUE(host.open());

    host.waitUntil(ms(10));
    host.send(emulator::test::INFO);
    host.waitUntil(ms(20));
    host.send(emulator::test::eraseBlock(2));
    host.waitUntil(ms(40));
    host.send(emulator::test::WIFI_OTA);
    host.waitUntil(ms(100));

    ASSERT_EQ(host.arrived.size(), 4u);
    EXPECT_EQ(host.arrived[0].first, ms(10));
    EXPECT_EQ(host.arrived[0].second.size(), 64u);
    EXPECT_EQ(host.arrived[1], (std::pair{ms(23), Bytes{0x28, 0x00}}));
    EXPECT_EQ(host.arrived[2], (std::pair{ms(40), Bytes{0xA9}}));
    EXPECT_EQ(host.arrived[3], (std::pair{ms(55), Bytes{0x00}}));
    EXPECT_EQ(device.model().counters().erases, 1u);
}

TEST(ModelDevice, EntersDiagWhenTheSecondTextsPauseEnds) {
    Host host;
    ModelDevice device(host.ports, PATH, healthyConfig());
    ASSERT_TRUE(host.open());
    host.send(bytesOf(TEXTS.first));
    host.waitUntil(ms(500));
    host.send(bytesOf(TEXTS.second));
    // One microsecond before 600 ms, which is 100 ms after the second text at 500 ms, the mode has
    // not yet changed.
    host.waitUntil(ms(600) - Micros{1});
    EXPECT_EQ(device.model().mode(), Mode::Application);
    host.waitUntil(ms(600));
    EXPECT_EQ(device.model().mode(), Mode::Diag);
    EXPECT_TRUE(host.arrived.empty());
}

TEST(ModelDevice, VanishesAfterResetAndComesBackUnderTheSamePath) {
    Host host;
    DeviceConfig config = healthyConfig(Mode::Diag);
    config.disappearOnReset = ResetDisappearance{ms(20), ms(1500)};
    ModelDevice device(host.ports, PATH, config);
    ASSERT_TRUE(host.open());
    host.send(emulator::test::UPDATE);
    host.waitUntil(ms(100));
    host.send(emulator::test::RESET);
    // RESET at 100 ms plus the 20 ms delay removes the port at 120 ms; it comes back 1500 ms
    // later, at 1620 ms.
    host.waitUntil(ms(119));
    EXPECT_TRUE(device.present());
    host.waitUntil(ms(120));
    EXPECT_EQ(host.removals, std::vector<Micros>{ms(120)});
    EXPECT_FALSE(device.present());
    EXPECT_EQ(host.ports.portForPath(PATH), nullptr);
    host.waitUntil(ms(1619));
    EXPECT_EQ(host.ports.portForPath(PATH), nullptr);
    host.waitUntil(ms(1620));
    // The old port object went away with the device, so the host must look the path up and open it
    // again.
    ASSERT_TRUE(host.open());
    host.send(emulator::test::INFO);
    host.waitUntil(ms(1700));
    ASSERT_EQ(host.arrived.size(), 3u);
    EXPECT_EQ(host.arrived[1].second, (Bytes{0xFC, 0x00}));
    EXPECT_EQ(host.arrived[2].second.at(2), 1) << "restarted into the recovery loader";
}

TEST(ModelDevice, FaultsAtAMomentHappenOnVirtualTime) {
    Host host;
    ModelDevice device(host.ports, PATH, healthyConfig());
    device.addFault("@700=stray:0x55,0xAA");
    device.addFault("@1500=disappear:500");
    // Faults added before any traffic are still scheduled, by configure: stray bytes at 700 ms,
    // removal at 1500 ms and return at 2000 ms.
    ASSERT_TRUE(host.open());
    host.waitUntil(ms(3000));
    EXPECT_EQ(host.arrived, (std::vector<std::pair<Micros, Bytes>>{{ms(700), Bytes{0x55, 0xAA}}}));
    EXPECT_EQ(host.removals, std::vector<Micros>{ms(1500)});
    EXPECT_TRUE(device.present());
    // No stale deadline events remain on the loop once the faults are done.
    EXPECT_EQ(host.loop.pendingEvents(), 0u);
}

}  // namespace
}  // namespace velmor::sim
