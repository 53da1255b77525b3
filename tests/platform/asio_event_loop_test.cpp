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

// CI machines are loaded (the whole suite runs with twice as many jobs as
// cores, and again under the sanitizers): a wait must never end early, but may
// end late by as much as a process can be kept off a busy core.
constexpr auto LATENESS_TOLERATED = 2s;
// What an idle second may cost in CPU time. A wait that polls spends the whole
// second on its core, or at least half of it on a machine with twice as many
// jobs as cores; one that sleeps spends well under a millisecond.
constexpr auto IDLE_SECOND_CPU_LIMIT = 300ms;

TEST(AsioEventLoop, QueuedHandlersRunOnlyInsideAWaitAndInTheirOrder) {
    AsioEventLoop loop;
    std::string ran;
    for (const char* name : {"a", "b", "c"}) asio::post(loop.context(), [&ran, name] { ran += name; });
    EXPECT_EQ(ran, "");
    loop.runFor(10ms);
    EXPECT_EQ(ran, "abc");
}

TEST(AsioEventLoop, AWaitLastsItsFullTimeWhetherIdleOrBusy) {
    // Many short waits in a row: the timer is set early by the wake-up
    // lateness the loop has learned, so a wake-up that comes on time lands
    // before the deadline, and only the stretch covered awake makes the wait
    // whole. Flashing runs wait in 10 ms polls thousands of times.
    const struct {
        const char* name;
        int postedHandlers;
        int waits;
        Duration each;
    } cases[] = {{"idle", 0, 1, 200ms}, {"handlers queued", 50, 1, 200ms}, {"10 ms waits in a row", 0, 300, 10ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsioEventLoop loop;
        for (int i = 0; i < c.postedHandlers; ++i) asio::post(loop.context(), [] {});
        for (int wait = 0; wait < c.waits; ++wait) {
            const auto took = timed([&] { loop.runFor(c.each); });
            ASSERT_GE(took, c.each) << "wait " << wait << " after learning a lateness of "
                                    << std::chrono::duration_cast<std::chrono::microseconds>(loop.wakeAdvance()).count()
                                    << " us";
            EXPECT_LT(took, c.each + LATENESS_TOLERATED) << "wait " << wait;
        }
    }
}

TEST(AsioEventLoop, WorkDueAfterTheDeadlineWaitsForALaterWait) {
    AsioEventLoop loop;
    asio::steady_timer later(loop.context(), 300ms);
    bool fired = false;
    later.async_wait([&](const std::error_code&) { fired = true; });

    // A wait that wakes late, even past 300 ms, ends before the timer's
    // handler runs: its own timer expired first, and expired timers are
    // handled in the order of their expiry.
    loop.runFor(100ms);
    EXPECT_FALSE(fired);
    loop.runFor(400ms);
    EXPECT_TRUE(fired);
}

TEST(AsioEventLoop, AnIdleWaitSleepsInsteadOfPolling) {
    AsioEventLoop loop;
    const auto cpuBefore = test::processCpuTime();
    loop.runFor(1000ms);
    EXPECT_LT(test::processCpuTime() - cpuBefore, IDLE_SECOND_CPU_LIMIT);
}

}  // namespace
}  // namespace velmor::platform
