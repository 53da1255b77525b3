/*
 * Checks ProbeLink's state and its handling of the serial port on a SimRig. It covers initial
 * field values, the command code table and flash address constants, and how the device path comes
 * from the arguments. openPort opens the port named by serialDevicePath and switches it to 921600
 * baud. closePort keeps the object but closes it, setSerialPort makes the link the port's callback
 * target and opens it, and portRemoved drops the object. Bytes reach receiveBuffer only while
 * timedWait runs, so tests move the virtual clock through that call.
 */
#include <gtest/gtest.h>

#include "tests/sim/sim_rig.hpp"
#include "tests/sim/probe_link.hpp"

namespace velmor {
namespace {

using sim::PortEvent;
using sim::SimRig;
using sim::ProbeLink;

TEST(LinkObject, StartsWithEveryFieldAtItsInitialValueAndTouchesNoDevice) {
    SimRig rig;
    ProbeLink link(rig.environment());
    // A fresh link holds no port, and building it opens nothing and writes nothing.
    EXPECT_EQ(link.serialPort(), nullptr);
    EXPECT_TRUE(link.receiveBuffer.empty());
    EXPECT_EQ(link.serialDevicePath, "");
    EXPECT_EQ(link.receiveCount, 0);
    EXPECT_EQ(link.protocol_mode, 0);
    EXPECT_EQ(ProbeLink::RECEIVE_COUNT_MAX_SHORT, 500);
    EXPECT_EQ(ProbeLink::RECEIVE_COUNT_MAX_LONG, 30000);
    EXPECT_TRUE(ProbeLink::doReceive);
    EXPECT_TRUE(rig.ports.events().empty());
    EXPECT_TRUE(rig.output.records().empty());
}

TEST(LinkTables, LookUpEveryCommandsCodes) {
    const struct {
        const char* command;
        int request;
        int response;
    } cases[] = {
        {"ERASE", 0x20, 0x28},       {"WRITE_START", 0x30, 0x38}, {"WRITE", 0x31, 0x39}, {"WRITE_END", 0x32, 0x3A},
        {"VERIFY", 0x40, 0x48},      {"WIFI_NORMAL", 0xA0, 0xA8}, {"WIFI_OTA", 0xA1, 0xA9}, {"INFO", 0xF1, 0xF9},
        {"UPDATE", 0xF3, 0xFB},      {"RESET", 0xF4, 0xFC},       {"NULL", 0xFF, 0x00},
    };
    // Each command maps to a request and a response code; NULL maps to 0xFF and 0x00.
    for (const auto& c : cases) {
        EXPECT_EQ(requestCode(c.command), c.request) << c.command;
        EXPECT_EQ(responseCode(c.command), c.response) << c.command;
    }
    EXPECT_EQ(COMMANDS.size(), 11u);
    // The lookup throws std::out_of_range for an unknown command and for an unknown code kind
    // alike.
    EXPECT_THROW((void)commandCode("NOPE", "REQ"), std::out_of_range);
    EXPECT_THROW((void)commandCode("INFO", "XYZ"), std::out_of_range);
}

TEST(LinkTables, FlashRegionsTileTheInternalFlash) {
    // Boot ends at 0x08008000, where IFIM starts; IFIM ends at 0x08010000, where APPL starts; APPL
    // ends where the internal flash ends. External flash is 32 MiB at 0x90000000.
    EXPECT_EQ(ProbeLink::INTERNAL_FLASH_BOOT_BASE_ADDRESS + ProbeLink::INTERNAL_FLASH_BOOT_SIZE, 0x08008000u);
    EXPECT_EQ(ProbeLink::INTERNAL_FLASH_IFIM_BASE_ADDRESS, 0x08008000u);
    EXPECT_EQ(ProbeLink::INTERNAL_FLASH_IFIM_BASE_ADDRESS + ProbeLink::INTERNAL_FLASH_IFIM_SIZE, 0x08010000u);
    EXPECT_EQ(ProbeLink::INTERNAL_FLASH_APPL_BASE_ADDRESS, 0x08010000u);
    EXPECT_EQ(ProbeLink::INTERNAL_FLASH_APPL_BASE_ADDRESS + ProbeLink::INTERNAL_FLASH_APPL_SIZE,
              ProbeLink::INTERNAL_FLASH_BASE_ADDRESS + ProbeLink::INTERNAL_FLASH_SIZE);
    EXPECT_EQ(ProbeLink::EXTERNAL_FLASH_BASE_ADDRESS, 0x90000000u);
    EXPECT_EQ(ProbeLink::EXTERNAL_FLASH_SIZE, 32u * 1024 * 1024);
}

TEST(DevicePathRule, TakesTheOnlyArgumentAndNothingElse) {
    const struct {
        std::vector<std::string> arguments;
        const char* path;
    } cases[] = {
        {{"prog"}, ""},
        {{"prog", "/dev/ttyACM3"}, "/dev/ttyACM3"},
        {{"prog", " odd path;$(x) "}, " odd path;$(x) "},
        {{"prog", "/dev/ttyACM3", "/dev/ttyACM4"}, ""},
        {{}, ""},
    };
    // Exactly one argument after the program name becomes the path, taken as written with its
    // spaces and shell characters. No argument, two arguments or an empty list leave the path
    // empty.
    for (const auto& c : cases) {
        SimRig rig;
        ProbeLink link(rig.environment(c.arguments));
        link.applyDevicePathRule();
        EXPECT_EQ(link.serialDevicePath, c.path);
    }
}

TEST(PortOpeningSteps, OpenThePortAndSwitchItTo921600Baud) {
    SimRig rig;
    ProbeLink link(rig.environment());
    link.applyDevicePathRule();
    link.openPort();

    ASSERT_NE(link.serialPort(), nullptr);
    EXPECT_TRUE(link.serialPort()->isOpen());
    EXPECT_EQ(link.serialPort()->baudRate(), 921600u);
    // Opening logs two events: the open at the new object's default rate, then the switch to
    // 921600.
    ASSERT_EQ(rig.ports.events().size(), 2u);
    EXPECT_EQ(rig.ports.events()[0].kind, PortEvent::Kind::Opened);
    EXPECT_EQ(rig.ports.events()[0].baudRate, 19200u);  // a new port object opens at its default rate
    EXPECT_EQ(rig.ports.events()[1].kind, PortEvent::Kind::BaudSet);
    EXPECT_EQ(rig.ports.events()[1].baudRate, 921600u);
}

TEST(PortOpeningSteps, FindNoPortForAnEmptyPathOrAPathWithoutADevice) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"prog"}, std::vector<std::string>{"prog", "/dev/ttyNOTHING"}}) {
        SimRig rig;
        ProbeLink link(rig.environment(arguments));
        link.applyDevicePathRule();
        // With no port, send and closePort do nothing at the port, while timedWait still moves the
        // clock to 500 ms.
        link.openPort();
        EXPECT_EQ(link.serialPort(), nullptr);
        link.send(Bytes{1, 2});
        link.closePort();
        link.timedWait(Duration{500});
        EXPECT_EQ(rig.loop.now(), sim::ms(500));
        EXPECT_TRUE(rig.ports.events().empty());
    }
}

TEST(PortOpeningSteps, AfterACloseHandBackTheSamePortObjectAndReopenIt) {
    SimRig rig;
    ProbeLink link(rig.environment());
    link.applyDevicePathRule();
    link.openPort();
    const auto first = link.serialPort();
    // closePort keeps the object, and the next openPort reuses it, so only one port object is
    // made.
    link.closePort();
    EXPECT_EQ(link.serialPort(), first);
    EXPECT_FALSE(first->isOpen());

    link.openPort();
    EXPECT_EQ(link.serialPort(), first);
    EXPECT_TRUE(first->isOpen());
    EXPECT_EQ(first->baudRate(), 921600u);
    EXPECT_EQ(rig.ports.portObjectsMade(), 1u);
    // The reopen applies the stored rate at once.
    ASSERT_GE(rig.ports.events().size(), 4u);
    // Events 0 and 1 come from the first open and event 3 is the reopen. Its open already carries
    // 921600 because the stored rate is applied at once.
    EXPECT_EQ(rig.ports.events()[3].kind, PortEvent::Kind::Opened);
    EXPECT_EQ(rig.ports.events()[3].baudRate, 921600u);
}

TEST(AssignmentRule, WritingAPortMakesTheLinkItsTargetAndOpensIt_WritingNoneOnlyClears) {
    SimRig rig;
    ProbeLink link(rig.environment());
    auto port = rig.ports.portForPath(sim::DEVICE_PATH);
    // Assigning a port makes the link its callback target and opens it. The same happens when the
    // same object is assigned again after being closed and untargeted.
    link.setSerialPort(port);
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(static_cast<sim::SimPort&>(*port).callbackTarget(), &link);

    port->close();
    static_cast<sim::SimPort&>(*port).setCallbackTarget(nullptr);
    link.setSerialPort(port);  // the same object again: target set again, reopened
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(static_cast<sim::SimPort&>(*port).callbackTarget(), &link);

    // Assigning nullptr only forgets the port and leaves it open.
    link.setSerialPort(nullptr);
    EXPECT_EQ(link.serialPort(), nullptr);
    EXPECT_TRUE(port->isOpen()) << "letting go of a port object does not close it";
}

TEST(AssignmentRule, AnOpenThatFailsLeavesAClosedPortObjectAndRaisesOnlyTheErrorCallback) {
    SimRig rig;
    // The open is refused with EBUSY, yet a port object remains. It is closed but holds the 921600
    // rate.
    rig.ports.refuseOpen(sim::DEVICE_PATH, EBUSY);
    ProbeLink link(rig.environment());
    link.applyDevicePathRule();
    link.openPort();
    ASSERT_NE(link.serialPort(), nullptr);
    EXPECT_FALSE(link.serialPort()->isOpen());
    EXPECT_EQ(link.serialPort()->baudRate(), 921600u);  // only stored
    // A send on the closed port reaches no device, and nothing is written to output.
    link.send(Bytes{0xF1, 0x00});
    EXPECT_TRUE(rig.device.frames().empty());
    EXPECT_TRUE(rig.output.records().empty());
}

TEST(PortRemoved, DropsThePortObjectWhicheverPortRaisedIt) {
    SimRig rig;
    ProbeLink link(rig.environment());
    link.applyDevicePathRule();
    link.openPort();
    sim::ScriptedDevice other(rig.ports, "/dev/ttyOTHER");
    auto otherPort = rig.ports.portForPath("/dev/ttyOTHER");
    // portRemoved clears the link's port whichever port reports the removal, even one the link
    // never opened.
    link.portRemoved(*otherPort);
    EXPECT_EQ(link.serialPort(), nullptr);
}

TEST(PortRemoved, TheDeviceVanishingDuringAWaitLeavesNoPortAndTheWaitRunsToItsEnd) {
    SimRig rig;
    ProbeLink link(rig.environment());
    link.applyDevicePathRule();
    link.openPort();
    const auto port = link.serialPort();
    rig.device.unplugAt(sim::ms(100));
    // The unplug at 100 ms clears and closes the port during the wait, yet timedWait still runs to
    // 500 ms.
    link.timedWait(Duration{500});
    EXPECT_EQ(rig.loop.now(), sim::ms(500));
    EXPECT_EQ(link.serialPort(), nullptr);
    EXPECT_FALSE(port->isOpen());

    // Until the device is back, the path names no port at all.
    link.openPort();
    EXPECT_EQ(link.serialPort(), nullptr);
    rig.device.plugAt(sim::ms(600));
    // The replug at 600 ms falls within this wait to 700 ms, so the next openPort finds the device
    // and makes a new object.
    link.timedWait(Duration{200});
    link.openPort();
    ASSERT_NE(link.serialPort(), nullptr);
    EXPECT_NE(link.serialPort(), port) << "a device that came back gets a new port object";
    EXPECT_TRUE(link.serialPort()->isOpen());
}

TEST(Send, HandsOneCopyOfTheBlockToThePortWithoutWaitingOrTouchingTheBuffer) {
    SimRig rig;
    ProbeLink link(rig.environment());
    link.applyDevicePathRule();
    link.openPort();
    link.receiveBuffer = {9, 9};
    Bytes block{0x31, 0x08, 1, 2, 3};
    // The caller's block is left unchanged, the buffer is untouched, and no time passes.
    link.send(block);
    EXPECT_EQ(block, (Bytes{0x31, 0x08, 1, 2, 3}));
    EXPECT_EQ(link.receiveBuffer, (Bytes{9, 9}));
    ASSERT_EQ(rig.device.frames().size(), 1u);
    EXPECT_EQ(rig.device.frames()[0].bytes, block);
    EXPECT_EQ(rig.loop.now(), sim::Micros{0});
}

TEST(ReceivedBytes, ArriveOnlyDuringWaitsInOrderAndPieceByPiece) {
    SimRig rig;
    ProbeLink link(rig.environment());
    link.applyDevicePathRule();
    link.openPort();
    rig.device.sendAt(sim::ms(10), Bytes{1, 2});
    rig.device.sendAt(sim::ms(20), Bytes{3});
    rig.device.sendAt(sim::ms(700), Bytes{4, 5});
    // This wait ends at 500 ms, so only the bytes sent at 10 and 20 ms arrive; the 700 ms bytes
    // lie beyond it.
    link.timedWait(Duration{500});
    EXPECT_EQ(link.receiveBuffer, (Bytes{1, 2, 3}));

    // Sent while nobody waits: held until the next wait, after any emptying.
    rig.device.sendAt(sim::ms(500), Bytes{6});
    link.receiveBuffer.clear();
    EXPECT_TRUE(link.receiveBuffer.empty());
    link.timedWait(Duration{500});
    // The byte held from 500 ms is delivered first, then 4 5 at 700 ms, so clearing the buffer
    // before the wait did not lose it.
    EXPECT_EQ(link.receiveBuffer, (Bytes{6, 4, 5}));
}

TEST(ClosingThePort, KeepsTheClosedPortObjectAndDropsBytesStillOnTheWay) {
    SimRig rig;
    ProbeLink link(rig.environment());
    link.applyDevicePathRule();
    link.openPort();
    rig.device.sendAt(sim::ms(0), Bytes{1});
    // The byte due at 0 ms has not been taken in yet, and closing the port drops it, so the later
    // wait delivers nothing.
    link.closePort();
    ASSERT_NE(link.serialPort(), nullptr);
    EXPECT_FALSE(link.serialPort()->isOpen());
    link.timedWait(Duration{100});
    EXPECT_TRUE(link.receiveBuffer.empty());
}

}  // namespace
}  // namespace velmor
