// The emulated device on virtual time: a SimDevice that answers as the device
// model says, so that procedure tests meet a device that behaves like the real
// one, exact to the microsecond. The model runs on the loop's clock; its
// actions become loop events (bytes delivered after their delay, unplugging and
// plugging again for vanishing and coming back), and its timeouts (the pause
// that ends a text, a stale partial frame, faults at a moment) are loop events
// too, so they happen at their own virtual moments.
//
// Declare it after the rig; events it left on the loop do nothing once it is
// gone, but the library would still name it until it is unplugged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/emulator/device_model.hpp"
#include "tests/sim/simulated_ports.hpp"

namespace velmor::sim {

class ModelDevice final : public SimDevice {
public:
    // Plugs itself into `path` at once (taking the place of whatever was there).
    ModelDevice(SimPortLibrary& library, std::string path, emulator::DeviceConfig config);
    ModelDevice(const ModelDevice&) = delete;
    ModelDevice& operator=(const ModelDevice&) = delete;

    void received(ByteView block) override;

    // Changes the configuration or the faults; faults at a moment still ahead
    // are scheduled.
    void configure(const std::function<void(emulator::DeviceConfig&)>& change);
    void addFault(const std::string& rule);

    const emulator::DeviceModel& model() const { return model_; }
    const std::string& path() const { return path_; }
    bool present() const { return present_; }

private:
    void carryOut(const std::vector<emulator::Action>& actions);
    void scheduleDeadline();
    void onDeadline(Micros when);
    template <class Event>
    std::function<void()> whileAlive(Event event) const;

    SimPortLibrary& library_;
    std::string path_;
    emulator::DeviceModel model_;
    bool present_ = true;
    std::optional<Micros> scheduledDeadline_;
    std::optional<Micros> lastFed_;  // the latest moment the model was given
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace velmor::sim
