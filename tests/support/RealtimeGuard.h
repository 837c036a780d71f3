#pragma once
// Shows, rather than claims, that a piece of code obeys the real-time rules:
// it runs the code on a thread of its own and counts every heap allocation,
// every mutex-style lock and every system call other than a clock read made
// while the code runs.

#include <functional>

namespace kestrune::test
{

struct AudioPathReport
{
    long allocations = 0;
    long locks = 0;
    long syscalls = 0;
    long firstSyscall = -1; // the number of the first forbidden call, for the message
    bool syscallsWatched = false; // false where the kernel filter could not be installed
    bool heapAndLocksWatched = false; // false in sanitizer builds, whose runtimes own malloc
};

// `warmUp` runs first on the same thread, unwatched (a real host's first
// callback is allowed to settle); then `body` runs under watch.
AudioPathReport checkAudioPath (const std::function<void()>& warmUp, const std::function<void()>& body);

} // namespace kestrune::test
