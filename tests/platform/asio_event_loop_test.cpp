#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <string>

#include "platform/asio_event_loop.hpp"
#include "tests/platform/platform_test_support.hpp"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;
using test::timed;

// CI machines are loaded: a wait must never end early, but may end late.
constexpr auto LATENESS_TOLERATED = 200ms;

TEST(AsioEventLoop, QueuedHandlersRunOnlyInsideAWaitAndInTheirOrder) {
    AsioEventLoop loop;
    std::string ran;
    for (const char* name : {"a", "b", "c"}) asio::post(loop.context(), [&ran, name] { ran += name; });
    EXPECT_EQ(ran, "");
    loop.runFor(10ms);
    EXPECT_EQ(ran, "abc");
}

TEST(AsioEventLoop, AWaitLastsItsFullTimeWhetherIdleOrBusy) {
    const struct {
        const char* name;
        int postedHandlers;
    } cases[] = {{"idle", 0}, {"handlers queued", 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsioEventLoop loop;
        for (int i = 0; i < c.postedHandlers; ++i) asio::post(loop.context(), [] {});
        const auto took = timed([&] { loop.runFor(200ms); });
        EXPECT_GE(took, 200ms);
        EXPECT_LT(took, 200ms + LATENESS_TOLERATED);
    }
}

TEST(AsioEventLoop, WorkDueAfterTheDeadlineWaitsForALaterWait) {
    AsioEventLoop loop;
    asio::steady_timer later(loop.context(), 300ms);
    bool fired = false;
    later.async_wait([&](const std::error_code&) { fired = true; });

    loop.runFor(100ms);
    EXPECT_FALSE(fired);
    loop.runFor(400ms);
    EXPECT_TRUE(fired);
}

TEST(AsioEventLoop, AnIdleWaitSleepsInsteadOfPolling) {
    AsioEventLoop loop;
    const auto cpuBefore = test::processCpuTime();
    loop.runFor(1000ms);
    EXPECT_LT(test::processCpuTime() - cpuBefore, 100ms);
}

}  // namespace
}  // namespace velmor::platform
