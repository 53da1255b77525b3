#include <gtest/gtest.h>

#include "tests/sim/probe_link.hpp"
#include "tests/sim/procedure_bench.hpp"

namespace velmor::sim {
namespace {

// Records and blocks of one virtual moment keep the order they happened in,
// so that a record printed before the frame it should follow shows.
TEST(ProcedureBench, TheJournalOrdersRecordsAndBlocksWithinOneMoment) {
    ProcedureBench<ProbeLink> bench;
    bench.link = std::make_unique<ProbeLink>(bench.rig.environment());
    ProbeLink& link = *bench.link;
    link.applyDevicePathRule();
    link.openPort();

    link.reportProgress(52);
    link.send(Bytes{0x30, 0x00});
    link.reportProgress(53);
    link.timedWait(Duration{10});
    link.reportProgress(97);
    link.reportProgress(98);
    link.send(Bytes{0x32, 0x00});

    EXPECT_EQ(bench.journal(), (std::vector<std::string>{"#P52*", "WRITE_START", "#P53*", "#P97*", "#P98*", "WRITE_END"}));
    EXPECT_EQ(bench.when("WRITE_START"), ms(0));
    EXPECT_EQ(bench.when("#P53*"), ms(0));
    EXPECT_EQ(bench.when("WRITE_END"), ms(10));
    EXPECT_EQ(bench.when("WRITE_END", 1), Micros{-1}) << "there is no second one";
    EXPECT_EQ(bench.portLife(), (std::vector<std::string>{"Opened 0 ms 19200 Bd", "BaudSet 0 ms 921600 Bd"}));
}

}  // namespace
}  // namespace velmor::sim
