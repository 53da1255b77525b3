// The real event loop: an Asio io_context on the main thread. Running it until
// a deadline is the timed wait; the serial ports' reads complete inside it.
#pragma once

#include <asio/io_context.hpp>

#include "link/platform_interfaces.hpp"

namespace velmor::platform {

class AsioEventLoop final : public EventLoop {
public:
    asio::io_context& context() { return context_; }

    // Runs every handler that is ready or becomes ready, in order, and returns
    // at the deadline: never before it, and without polling while idle.
    void runFor(Duration time) override;

private:
    asio::io_context context_;
};

}  // namespace velmor::platform
