#include "tests/sim/model_device.hpp"

namespace velmor::sim {

using emulator::Action;

// Events of a device destroyed before its loop ran them do nothing.
template <class Event>
std::function<void()> ModelDevice::whileAlive(Event event) const {
    return [alive = std::weak_ptr<const bool>(alive_), event = std::move(event)] {
        if (!alive.expired()) event();
    };
}

ModelDevice::ModelDevice(SimPortLibrary& library, std::string path, emulator::DeviceConfig config)
    : library_(library), path_(std::move(path)), model_(std::move(config)) {
    library_.plug(path_, *this);
    scheduleDeadline();
}

void ModelDevice::received(ByteView block) {
    lastFed_ = library_.loop().now();
    carryOut(model_.receive(block, *lastFed_));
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
                loop.after(action.delay, whileAlive([this, bytes = action.bytes] { library_.deliver(path_, bytes); }));
                break;
            case Action::Kind::Disappear:
                loop.after(action.delay, whileAlive([this] {
                    present_ = false;
                    library_.unplug(path_);
                }));
                break;
            case Action::Kind::Reappear:
                loop.after(action.delay, whileAlive([this] {
                    present_ = true;
                    library_.plug(path_, *this);
                }));
                break;
        }
    }
}

// One loop event for the model's next deadline; an earlier deadline schedules
// another, and a stale one that fires merely finds nothing to do. A deadline
// the model was already brought to is not scheduled again, so a model that
// failed to move it could not hold virtual time still.
void ModelDevice::scheduleDeadline() {
    const std::optional<Micros> next = model_.nextDeadline();
    if (!next || (lastFed_ && *next <= *lastFed_)) return;
    if (scheduledDeadline_ && *scheduledDeadline_ <= *next) return;
    scheduledDeadline_ = *next;
    library_.loop().at(*next, whileAlive([this, when = *next] { onDeadline(when); }));
}

void ModelDevice::onDeadline(Micros when) {
    if (scheduledDeadline_ == when) scheduledDeadline_.reset();
    lastFed_ = library_.loop().now();
    carryOut(model_.advanceTo(*lastFed_));
    scheduleDeadline();
}

}  // namespace velmor::sim
