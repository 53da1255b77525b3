#include "platform/asio_event_loop.hpp"

#include <algorithm>

namespace velmor::platform {
namespace {

// A single very late wake-up (a loaded or suspended machine) must not make the
// following waits stay awake for long.
constexpr AsioEventLoop::Clock::duration LONGEST_ADVANCE = std::chrono::milliseconds(1);

}  // namespace

AsioEventLoop::AsioEventLoop() : deadline_(context_) {}

void AsioEventLoop::runFor(Duration time) {
    // Take the deadline first, so the work below never stretches the wait.
    const Clock::time_point deadline = Clock::now() + time;

    // A sleeping process wakes some time after its timer expires (a few hundred
    // microseconds on a virtual machine), and a flashing run waits in 10 ms
    // polls thousands of times: the timer is set that much early, and the last
    // stretch below is covered awake. The timer is also the wait's own piece
    // of work, so run() cannot return for want of work: an idle loop sleeps in
    // the reactor instead of returning at once.
    deadline_.expires_at(deadline - std::min(wakeAdvance(), Clock::duration(time)));
    bool woken = false;
    deadline_.async_wait([this, &woken](const asio::error_code& error) {
        // Cancelled: a wait left by an exception, whose `woken` is gone.
        if (error) return;
        woken = true;
        learnLateness(Clock::now() - deadline_.expiry());
        // Handlers that became ready meanwhile stay queued, in order.
        context_.stop();
    });

    // A previous wait left the context stopped; it must be restarted to run.
    context_.restart();
    while (!woken) {
        context_.run();
        if (!woken) context_.restart();
    }

    // Awake up to the deadline, still running whatever becomes ready.
    while (Clock::now() < deadline) {
        context_.restart();
        context_.poll();
    }
}

AsioEventLoop::Clock::duration AsioEventLoop::wakeAdvance() const {
    // Wake-ups scatter around the typical lateness: about half land before
    // the deadline and stay awake briefly, the others just after it.
    return std::min(typicalLateness_, LONGEST_ADVANCE);
}

void AsioEventLoop::learnLateness(Clock::duration lateness) {
    const Clock::duration sample = std::clamp(lateness, Clock::duration::zero(), LONGEST_ADVANCE);
    typicalLateness_ += (sample - typicalLateness_) / 8;
}

}  // namespace velmor::platform
