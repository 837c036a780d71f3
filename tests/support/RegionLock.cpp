// kestrune-region-lock PROGRAM [ARGS...]: runs PROGRAM holding the machine-wide
// lock of the tests that claim this user's region, so that region tests of
// other builds on the same machine wait their turn. flock(1) would do, but
// macOS has none. The lock's descriptor is left open across the exec, so the
// program holds the lock until it ends.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: kestrune-region-lock PROGRAM [ARGS...]\n");
        return 2;
    }
    const char* lockPath = "/tmp/kestrune-region-tests.lock";
    const int lock = ::open (lockPath, O_RDONLY | O_CREAT, 0666);
    if (lock < 0 || ::flock (lock, LOCK_EX) != 0)
    {
        std::fprintf (stderr, "kestrune-region-lock: %s: %s\n", lockPath, std::strerror (errno));
        return 1;
    }
    ::execv (argv[1], argv + 1);
    std::fprintf (stderr, "kestrune-region-lock: %s: %s\n", argv[1], std::strerror (errno));
    return 127;
}
