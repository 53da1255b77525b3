// The real event loop: an Asio io_context on the main thread. Running it until
// a deadline is the timed wait; the serial ports' reads complete inside it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

#include "link/platform_interfaces.hpp"

namespace velmor::platform {

class AsioEventLoop final : public EventLoop {
public:
    using Clock = std::chrono::steady_clock;

    // Makes the loop's own descriptors (epoll, its wake-up event, its timer)
    // at once: a process short of descriptors fails here, before any device
    // is touched, rather than half-way through taking a line.
    AsioEventLoop();

    asio::io_context& context() { return context_; }

    // Runs every handler that is ready or becomes ready, in order, and returns
    // at the deadline: never before it, and without polling while idle.
    void runFor(Duration time) override;

    // How much earlier than its deadline a wait sets its timer: the lateness
    // with which this machine wakes a sleeping process, as learned so far.
    Clock::duration wakeAdvance() const;

private:
    void learnLateness(Clock::duration lateness);

    asio::io_context context_;
    // The deadline of every wait. Made with the loop, which makes the
    // reactor and its descriptors.
    asio::steady_timer deadline_;
    // Average wake-up lateness, smoothed over recent waits.
    Clock::duration typicalLateness_{};
};

}  // namespace velmor::platform
