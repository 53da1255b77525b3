#include <gtest/gtest.h>

#include <string>

#include "tests/sim/virtual_event_loop.hpp"

namespace velmor::sim {
namespace {

// b and c share 300 µs and run in the order they were scheduled. The 2000 µs event is left for the
// second wait, whose deadline it meets exactly.
TEST(VirtualEventLoop, AWaitRunsDueEventsInOrderAndEndsExactlyAtItsDeadline) {
    VirtualEventLoop loop;
    std::string seen;
    loop.at(Micros{300}, [&] { seen += "b@" + std::to_string(loop.now().count()) + " "; });
    loop.at(Micros{100}, [&] { seen += "a@" + std::to_string(loop.now().count()) + " "; });
    loop.at(Micros{300}, [&] { seen += "c "; });
    loop.at(Micros{2000}, [&] { seen += "late "; });

    loop.runFor(Duration{1});
    EXPECT_EQ(seen, "a@100 b@300 c ");
    EXPECT_EQ(loop.now(), Micros{1000});

    loop.runFor(Duration{1});
    EXPECT_EQ(seen, "a@100 b@300 c late ");
    EXPECT_EQ(loop.now(), Micros{2000});
}

// After the 5 ms wait the clock reads 5000 µs, so the event scheduled for 0 is raised to 5000 and
// runs only in the next wait.
TEST(VirtualEventLoop, EventsScheduledOutsideAWaitRunOnlyInTheNextWait) {
    VirtualEventLoop loop;
    loop.runFor(Duration{5});
    int runs = 0;
    loop.post([&] { ++runs; });
    loop.at(Micros{0}, [&] { ++runs; });  // already past: due at once
    EXPECT_EQ(runs, 0);
    loop.runFor(Duration{1});
    EXPECT_EQ(runs, 2);
}

// The inner event lands at 300 µs, inside the first 1000 µs deadline. The other lands at 5100 µs,
// so it falls to the second wait, which ends at 11,000 µs.
TEST(VirtualEventLoop, EventsScheduledDuringAWaitRunInThatWaitWhenDueBeforeItsDeadline) {
    VirtualEventLoop loop;
    std::string seen;
    loop.at(Micros{100}, [&] {
        loop.after(Micros{200}, [&] { seen += "inner@" + std::to_string(loop.now().count()); });
        loop.after(Micros{5000}, [&] { seen += " next"; });
    });
    loop.runFor(Duration{1});
    EXPECT_EQ(seen, "inner@300");
    loop.runFor(Duration{10});
    EXPECT_EQ(seen, "inner@300 next");
}

}  // namespace
}  // namespace velmor::sim
