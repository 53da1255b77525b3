#include "tests/sim/virtual_event_loop.hpp"

namespace velmor::sim {

void VirtualEventLoop::at(Micros when, std::function<void()> event) {
    // A past moment is raised to now, and the sequence number keeps events due at one moment in
    // the order they were scheduled.
    events_.emplace(std::make_pair(std::max(when, now_), nextSequence_++), std::move(event));
}

void VirtualEventLoop::runFor(Duration time) {
    ++waitCount_;
    const Micros deadline = now_ + std::chrono::duration_cast<Micros>(time);
    // The deadline is inclusive. Each event is taken out before it runs, so events it schedules
    // that are due by the deadline still run in this wait.
    while (!events_.empty() && events_.begin()->first.first <= deadline) {
        auto next = events_.begin();
        now_ = next->first.first;
        std::function<void()> event = std::move(next->second);
        events_.erase(next);
        event();
    }
    now_ = deadline;
}

}  // namespace velmor::sim
