// Not part of anything: Linux-only calls, a Linux-only header and code kept to
// Linux, each of which the portable check must report, so that its silence on
// the real sources means something.
#include <ctime>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

int linuxOnlyFixture()
{
    int ends[2];
    timespec interval { 0, 1 };
    int result = ::pipe2 (ends, O_CLOEXEC) + ::clock_nanosleep (CLOCK_MONOTONIC, 0, &interval, nullptr);
#ifdef __linux__
    result += ::epoll_create1 (0);
#endif
    return result;
}
