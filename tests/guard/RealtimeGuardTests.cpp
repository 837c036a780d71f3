// The real-time checks elsewhere prove something only if the guard notices
// each kind of violation; here it must.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#include "RealtimeGuard.h"

using kestrune::test::checkAudioPath;

namespace
{
// Does no work, so whatever a check counts comes from the second callable.
void nothing() {}
}

TEST (RealtimeGuard, NoticesAllocationLocksAndSystemCalls)
{
    std::mutex mutex;
    // Writes to a volatile must be carried out, so the compiler cannot drop the results as unused.
    volatile long sink = 0;
    const auto allocating = checkAudioPath (nothing, [&] { sink = (long) std::make_unique<int> (1).get(); });
    const auto locking = checkAudioPath (nothing, [&] { std::lock_guard<std::mutex> hold (mutex); });
    const auto calling = checkAudioPath (nothing, [&] { sink = ::getppid(); });
    // The counterexample: reading the clock must count as nothing, as Linux normally answers it
    // without entering the kernel.
    const auto clockOnly =
        checkAudioPath (nothing, [&] { sink = std::chrono::system_clock::now().time_since_epoch().count(); });

    if (! allocating.heapAndLocksWatched)
        GTEST_SKIP() << "allocations and locks are the sanitizers' to watch in this build";
    EXPECT_GE (allocating.allocations, 1);
    EXPECT_GE (locking.locks, 1);
    EXPECT_EQ (clockOnly.allocations + clockOnly.locks + clockOnly.syscalls, 0);
    // Checked only now, so a build that watches just the heap and locks still runs the
    // expectations above.
    if (! calling.syscallsWatched)
        GTEST_SKIP() << "system calls cannot be watched in this build";
    // Exactly one, so a system call of the guard's own would show up here.
    EXPECT_EQ (calling.syscalls, 1);
    EXPECT_EQ (calling.firstSyscall, SYS_getppid);
}
