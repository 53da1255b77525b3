#include "tests/sim/model_device.hpp"

namespace velmor::sim {

using emulator::Action;

ModelDevice::ModelDevice(SimPortLibrary& library, std::string path, emulator::DeviceConfig config)
    : library_(library), path_(std::move(path)), model_(std::move(config)) {
    library_.plug(path_, *this);
    scheduleDeadline();
}

void ModelDevice::received(ByteView block) {
    carryOut(model_.receive(block, library_.loop().now()));
    scheduleDeadline();
}

void ModelDevice::configure(const std::function<void(emulator::DeviceConfig&)>& change) {
    change(model_.config());
    scheduleDeadline();
}

void ModelDevice::addFault(const std::string& rule) {
    configure([&](emulator::DeviceConfig& config) { config.faults.push_back(emulator::parseFaultRule(rule)); });
}

void ModelDevice::carryOut(const std::vector<Action>& actions) {
    VirtualEventLoop& loop = library_.loop();
    for (const Action& action : actions) {
        switch (action.kind) {
            case Action::Kind::Send:
                loop.after(action.delay, [this, bytes = action.bytes]() mutable { library_.deliver(path_, std::move(bytes)); });
                break;
            case Action::Kind::Disappear:
                loop.after(action.delay, [this] {
                    present_ = false;
                    library_.unplug(path_);
                });
                break;
            case Action::Kind::Reappear:
                loop.after(action.delay, [this] {
                    present_ = true;
                    library_.plug(path_, *this);
                });
                break;
        }
    }
}

// One loop event for the model's next deadline; an earlier deadline schedules
// another, and a stale one that fires merely finds nothing to do.
void ModelDevice::scheduleDeadline() {
    const std::optional<Micros> next = model_.nextDeadline();
    if (!next || (scheduledDeadline_ && *scheduledDeadline_ <= *next)) return;
    scheduledDeadline_ = *next;
    library_.loop().at(*next, [this, when = *next] { onDeadline(when); });
}

void ModelDevice::onDeadline(Micros when) {
    if (scheduledDeadline_ == when) scheduledDeadline_.reset();
    carryOut(model_.advanceTo(library_.loop().now()));
    scheduleDeadline();
}

}  // namespace velmor::sim
