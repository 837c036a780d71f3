// Not part of anything: Linux-only calls and headers the portable check must
// report, so that its silence on the real sources means something.
#include <ctime>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

int linuxOnlyFixture()
{
    int ends[2];
    timespec interval { 0, 1 };
    return ::pipe2 (ends, O_CLOEXEC) + ::epoll_create1 (0)
         + ::clock_nanosleep (CLOCK_MONOTONIC, 0, &interval, nullptr);
}
