// An event loop on virtual time. A timed wait jumps through the events
// scheduled before its deadline, running each at its own virtual moment, and
// leaves the clock exactly at the deadline. Time never passes outside a wait,
// just as received bytes never reach the link object outside one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "link/platform_interfaces.hpp"
#include "tests/sim/micros.hpp"

namespace velmor::sim {

// When something happened on the bench: its virtual moment, and its place in
// one count that the whole bench shares, so that two things that happened at
// one moment (a record and a block sent without a wait between them) still
// show which came first.
struct Stamp {
    Micros at;
    std::uint64_t order;
};

class VirtualEventLoop final : public EventLoop {
public:
    Micros now() const { return now_; }
    // The moment now, with the next place in the count.
    Stamp stamp() { return Stamp{now_, nextStamp_++}; }

    // Runs `event` at `when` (at once in the next wait when `when` has passed).
    // Events due at the same moment run in the order they were scheduled.
    void at(Micros when, std::function<void()> event);
    void after(Micros delay, std::function<void()> event) { at(now_ + delay, std::move(event)); }
    // Queued for the next wait, behind everything already due.
    void post(std::function<void()> event) { at(now_, std::move(event)); }

    void runFor(Duration time) override;

    // How many timed waits ran, and how much virtual time they covered.
    std::uint64_t waitCount() const { return waitCount_; }
    std::size_t pendingEvents() const { return events_.size(); }

private:
    Micros now_{0};
    std::uint64_t nextSequence_ = 0;
    std::uint64_t waitCount_ = 0;
    std::uint64_t nextStamp_ = 0;
    // Ordered by due time, then by the order of scheduling.
    std::map<std::pair<Micros, std::uint64_t>, std::function<void()>> events_;
};

}  // namespace velmor::sim
