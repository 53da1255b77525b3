/*
 * Checks the reset tool against a simulated device, port list, clock and output. With one present
 * device it sends a single RESET frame at one second, closes the port at 1.5 s and prints nothing.
 * When the arguments name no single present device it sends nothing and closes nothing, yet still
 * finishes at 1.5 s. A device unplugged before the reset gets no frame and leaves no port behind.
 */
#include <gtest/gtest.h>

#include "tests/sim/sim_rig.hpp"
#include "wifi_tools/wifi_reset.hpp"

namespace velmor {
namespace {

using sim::ms;
using sim::PortEvent;
using sim::SimRig;

TEST(WiFiReset, SendsOneResetAfterASecondClosesThePortAndPrintsNothing) {
    // Run once with a silent device and once with one that replies, so every expectation must hold
    // whatever the device answers.
    for (const bool answers : {false, true}) {
        SimRig rig;
        if (answers) {
            rig.device.setResponder([](const Bytes&, std::size_t) { return sim::reply(Bytes{0xFC, 0x00}); });
        }
        WiFiReset link(rig.environment());
        // The preloaded 0xAA byte shows that this form keeps the buffer before RESET, while the
        // wifi1 form empties it first.
        link.receiveBuffer = {0xAA};
        EXPECT_TRUE(link.run());

        const auto& frames = rig.device.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].bytes, (Bytes{0xF4, 0x00}));
        EXPECT_EQ(frames[0].at, ms(1000));
        EXPECT_EQ(rig.loop.now(), ms(1500));
        EXPECT_TRUE(rig.output.unbuffered());
        EXPECT_TRUE(rig.output.records().empty());
        ASSERT_FALSE(rig.ports.events().empty());
        EXPECT_EQ(rig.ports.events().back().kind, PortEvent::Kind::Closed);
        EXPECT_EQ(rig.ports.events().back().at, ms(1500));
        ASSERT_FALSE(link.receiveBuffer.empty());
        EXPECT_EQ(link.receiveBuffer.front(), 0xAA) << "the buffer is not emptied before RESET";
    }
}

TEST(WiFiReset, WithoutOneDevicePathSendsAndClosesNothingButKeepsItsPace) {
    // The three cases are no device path, the same path given twice, and a path with no device
    // behind it.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"velmor_update_wifi_2"},
          std::vector<std::string>{"velmor_update_wifi_2", sim::DEVICE_PATH, sim::DEVICE_PATH},
          std::vector<std::string>{"velmor_update_wifi_2", "/dev/ttyMISSING"}}) {
        SimRig rig;
        WiFiReset link(rig.environment(arguments));
        EXPECT_TRUE(link.run());
        EXPECT_TRUE(rig.ports.events().empty());
        EXPECT_EQ(rig.loop.now(), ms(1500));
        EXPECT_TRUE(rig.output.records().empty());
    }
}

TEST(WiFiReset, ADeviceThatVanishesBeforeTheResetLeavesNothingToClose) {
    SimRig rig;
    // Removal at 300 ms comes before the reset, which would go out at 1000 ms.
    rig.device.unplugAt(ms(300));
    WiFiReset link(rig.environment());
    EXPECT_TRUE(link.run());
    EXPECT_TRUE(rig.device.frames().empty());
    EXPECT_EQ(link.serialPort(), nullptr);
    ASSERT_FALSE(rig.ports.events().empty());
    EXPECT_EQ(rig.ports.events().back().kind, PortEvent::Kind::Removed);
    EXPECT_EQ(rig.loop.now(), ms(1500));
}

}  // namespace
}  // namespace velmor
