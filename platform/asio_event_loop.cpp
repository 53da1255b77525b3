#include "platform/asio_event_loop.hpp"

#include <asio/steady_timer.hpp>
#include <chrono>

namespace velmor::platform {

void AsioEventLoop::runFor(Duration time) {
    // Take the deadline first, so the work below never stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + time;

    // The timer is the wait's own piece of work: while it is pending, run()
    // cannot return for want of work, so an idle loop sleeps in the reactor
    // until the deadline instead of returning at once.
    asio::steady_timer timer(context_, deadline);
    bool reached = false;
    timer.async_wait([this, &reached](const asio::error_code&) {
        reached = true;
        // Handlers that became ready meanwhile stay queued for the next wait.
        context_.stop();
    });

    // A previous wait left the context stopped; it must be restarted to run.
    context_.restart();
    while (!reached) {
        context_.run();
        if (!reached) context_.restart();
    }
}

}  // namespace velmor::platform
