// Whole procedures on virtual time against the device model: the device that
// answers as the real one does, keeps its modes and writes its flash, so a run
// is judged by what lands in the device, to the millisecond and in no time.
#include <gtest/gtest.h>

#include "contents_update/contents_update.hpp"
#include "main_update/main_firmware_update.hpp"
#include "tests/sim/device_config.hpp"
#include "tests/sim/model_device.hpp"
#include "tests/sim/procedure_bench.hpp"
#include "wifi_tools/wifi_ota.hpp"

namespace velmor {
namespace {

using namespace sim;
using emulator::Mode;

emulator::DeviceConfig modelConfig(Mode start = Mode::Application) {
    return sim::testDeviceConfig(start);
}

template <class Link>
struct ModelBench : ProcedureBench<Link> {
    sim::ModelDevice model;
    explicit ModelBench(emulator::DeviceConfig config) : model(this->rig.ports, sim::DEVICE_PATH, std::move(config)) {}

    bool run() {
        this->link = std::make_unique<Link>(this->rig.environment(this->arguments, this->folder.path()));
        return this->link->run();
    }
};

TEST(AgainstTheDeviceModel, MainWritesTheImageIntoTheApplicationRegionOnBothRoads) {
    for (const Mode start : {Mode::Application, Mode::Diag, Mode::RecoveryLoader}) {
        ModelBench<MainFirmwareUpdate> bench(modelConfig(start));
        const Bytes image = sim::patternedImage(458752, 31);
        bench.folder.write("main-1.44.bin", image);
        EXPECT_TRUE(bench.run());
        EXPECT_EQ(bench.progress(), sim::mainRecords());
        EXPECT_EQ(bench.model.model().internalFlash().read(0x08010000, 458752), image);
        EXPECT_EQ(bench.model.model().counters().refusals, 0u);
        EXPECT_EQ(bench.model.model().mode(), Mode::RecoveryLoader);
        // The device answers at once, so after the writer starts only its fixed
        // waits and one 10 ms poll per frame without an earlier reply remain.
        const Micros writerStart = bench.recordedAt("#P10*");
        EXPECT_EQ(writerStart, start == Mode::RecoveryLoader ? ms(3900) : start == Mode::Diag ? ms(13000) : ms(13500));
        EXPECT_EQ(bench.rig.loop.now() - writerStart, ms(500 + 4 * 2800 + 226 * 10 + 1000));
    }
}

TEST(AgainstTheDeviceModel, MainSurvivesADeviceThatReEnumeratesOnReset) {
    emulator::DeviceConfig config = modelConfig();
    config.disappearOnReset = emulator::ResetDisappearance{ms(20), ms(2000)};
    ModelBench<MainFirmwareUpdate> bench(config);
    const Bytes image = sim::patternedImage(458752, 32);
    bench.folder.write("main-1.44.bin", image);
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.model.model().internalFlash().read(0x08010000, 458752), image);
}

TEST(AgainstTheDeviceModel, ContentsFillsTheExternalFlashWithTheImageAnd0xFF) {
    ModelBench<ContentsUpdate> bench(modelConfig());
    const Bytes image = sim::patternedImage(5 * 1024 * 1024 + 7, 33);
    bench.folder.write("contents-1.0.0.2.bin", image);
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.progress(), sim::contentsRecords());
    Bytes expected(32u * 1024 * 1024, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    EXPECT_TRUE(bench.model.model().externalFlash().read(0, 32u * 1024 * 1024) == expected);
    EXPECT_EQ(bench.model.model().counters().refusals, 0u);
    EXPECT_EQ(bench.rig.loop.now(), ms(12500 + 500 + 16898 * 10 + 1000));
}

TEST(AgainstTheDeviceModel, WiFiOtaAsksOnlyADeviceWithoutTheFirstVersion) {
    for (const char* firstVersion : {"0.90", "0.91"}) {
        emulator::DeviceConfig config = modelConfig();
        config.info.firstVersion = firstVersion;
        ModelBench<WiFiOta> bench(config);
        EXPECT_TRUE(bench.run());
        EXPECT_EQ(bench.progress(), (std::vector<int>{3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(bench.model.model().counters().wifiOta, std::string(firstVersion) == "0.90" ? 0u : 1u);
        EXPECT_EQ(bench.model.model().mode(), Mode::Diag);
    }
}

}  // namespace
}  // namespace velmor
