// The guard where its watchers do not exist: they are Linux's seccomp filter
// and glibc's allocator and lock entry points. The code still runs, so what a
// test asserts besides the guard's counts holds, but the test is reported as
// skipped: a count of nothing watched proves nothing.
#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrune::test
{

namespace
{
void reportUnwatched()
{
    GTEST_SKIP() << "the real-time guard watches through Linux's seccomp and glibc's allocator; "
                    "on this platform allocations, locks and system calls go uncounted";
}
}

AudioPathReport checkAudioPath (const std::function<void()>& warmUp, const std::function<void()>& body)
{
    std::thread audioThread (
        [&]
        {
            warmUp();
            body();
        });
    audioThread.join();
    reportUnwatched();
    return {};
}

} // namespace kestrune::test
