// The wall clock as the link sees it is replaced, for this test program only,
// by one the test sets: frozen anywhere from the epoch to the latest reading
// the system clock can hold. With the clock frozen, the
// liveness boundary and every stamp the link writes can be checked exactly,
// including where a signed age, an overflowing sum or a subtraction below zero
// would give a different answer than the plain unsigned rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <dlfcn.h>
#include <memory>
#include <vector>

#include "MonitorShmHost.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::test;

namespace
{
std::atomic<bool> frozen { false };
std::atomic<std::uint64_t> frozenNs { 0 };
}

// Interposes the C library's clock for everything in this process, the C++
// library's system_clock included; only the wall clock is ever changed.
extern "C" int clock_gettime (clockid_t id, struct timespec* ts)
{
    using Real = int (*) (clockid_t, struct timespec*);
    static const Real real = reinterpret_cast<Real> (::dlsym (RTLD_NEXT, "clock_gettime"));
    if (id == CLOCK_REALTIME && frozen.load())
    {
        const auto ns = frozenNs.load();
        ts->tv_sec = (time_t) (ns / 1000000000u);
        ts->tv_nsec = (long) (ns % 1000000000u);
        return 0;
    }
    return real (id, ts);
}

namespace
{
constexpr std::uint64_t second = 1000000000ull;
constexpr std::uint64_t today = 1700000000ull * second;
// The latest clock reading every implementation of the system clock can
// hold (signed 64-bit nanoseconds end in April 2262).
constexpr std::uint64_t latest = (~0ull >> 1) / 1000 * 1000;
constexpr std::uint64_t window = appLiveWindowNs;

class FrozenClock : public RegionTest
{
protected:
    void TearDown() override
    {
        frozen = false;
        RegionTest::TearDown();
    }
    static void freezeAt (std::uint64_t ns)
    {
        frozenNs = ns;
        frozen = true;
    }
};

struct LiveCase
{
    const char* name;
    std::uint64_t now, stamp;
    bool live;
};

const LiveCase liveCases[] = {
    { "epoch, stamp 0", 0, 0, true },
    { "epoch, stamp 2^64-1 is ahead", 0, ~0ull, true },
    { "1 us after the epoch, stamp 0", 1000, 0, true }, // now - window would go below zero
    { "2 s after the epoch, stamp 0", 2 * second, 0, false },
    { "2 s less 1 us after the epoch, stamp 0", 2 * second - 1000, 0, true },
    { "today, just inside the window", today, today - window + 1, true },
    { "today, exactly two seconds", today, today - window, false },
    { "today, 1 ns ahead", today, today + 1, true },
    { "today, 2^63 ahead", today, today + (1ull << 63), true },
    { "today, stamp 2^64-1 is ahead", today, ~0ull, true },
    { "today, stamp 0", today, 0, false },
    { "today, 2^63 + 1 ahead", today, today + (1ull << 63) + 1, true }, // a signed age is positive here
    { "latest clock, stamp 0", latest, 0, false },
    { "latest clock, stamp 2^64-1 is ahead", latest, ~0ull, true }, // stamp + window wraps
    { "latest clock, just inside the window", latest, latest - window + 1, true },
    { "latest clock, exactly two seconds", latest, latest - window, false },
};
}

TEST_F (FrozenClock, LivenessFollowsTheUnsignedRuleWhereverTheClockStands)
{
    MonitorShmHost serving, watching;
    ASSERT_TRUE (serving.open());
    ASSERT_TRUE (watching.open());
    ASSERT_TRUE (watching.isStandby());
    RegionView view;
    auto& h = view.header();

    for (const auto& c : liveCases)
    {
        SCOPED_TRACE (c.name);
        freezeAt (c.now);
        ASSERT_EQ (nowNs(), c.now) << "the link must read the wall clock";
        h.appHeartbeatNs = c.stamp;

        h.flags |= appLive;
        EXPECT_EQ (serving.appIsLive(), c.live);
        EXPECT_EQ (watching.appIsLive(), c.live) << "standing by";

        h.flags &= ~appLive;
        EXPECT_FALSE (serving.appIsLive());
        EXPECT_FALSE (watching.appIsLive());
    }
}

TEST_F (FrozenClock, StampsFollowTheClockBackwardsAndForwards)
{
    MonitorShmHost link;
    ASSERT_TRUE (link.open());
    RegionView view;
    auto& h = view.header();
    std::vector<float> left (64), right (64);
    float* outs[] = { left.data(), right.data() };

    // Each stamp is the clock's value then, never the larger of old and new.
    for (const std::uint64_t now :
         { today, today + 86400 * second, today - 3600 * second, std::uint64_t (0), latest, std::uint64_t (1000) })
    {
        SCOPED_TRACE (now);
        freezeAt (now);
        link.touchHeartbeat();
        EXPECT_EQ (h.hostHeartbeatNs.load(), now);
        h.hostHeartbeatNs = 1;
        link.setHostConfig (48000, 64, 2);
        EXPECT_EQ (h.hostHeartbeatNs.load(), now);
        h.hostHeartbeatNs = 1;
        link.pullPlanar (outs, 2, 64);
        EXPECT_EQ (h.hostHeartbeatNs.load(), now);
    }
}

TEST_F (FrozenClock, TakeOverIgnoresWhereTheLastServerStampedAndStampsAfresh)
{
    // A server that died with hostLive set and its clock anywhere: ahead,
    // behind, at zero or at the end of the range. Only the lock decides.
    for (const std::uint64_t lastStamp : { std::uint64_t (~0ull), latest, today + 3600 * second, std::uint64_t (0) })
    {
        SCOPED_TRACE (lastStamp);
        removeRegionPath();
        frozen = false;
        auto server = std::make_unique<MonitorShmHost>();
        MonitorShmHost watching;
        ASSERT_TRUE (server->open());
        ASSERT_TRUE (watching.open());
        RegionView view;
        auto& h = view.header();

        freezeAt (today);
        server.reset();
        h.flags |= hostLive; // as a killed server leaves it
        h.hostHeartbeatNs = lastStamp;

        ASSERT_TRUE (watching.tryTakeOver());
        EXPECT_EQ (h.hostHeartbeatNs.load(), today);
        EXPECT_EQ (h.flags.load(), hostLive);
    }
}
