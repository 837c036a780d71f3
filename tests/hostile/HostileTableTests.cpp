// What the region-file tests in tests/link leave out: objects that need
// privileges to plant, locks held by programs that are not plug-ins, a file
// that may not grow, and no descriptor or address space left. Each case runs
// in a child process of its own, so its limits and signals stay there and a
// crash is a failed case rather than a dead test run.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MonitorShmHost.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::test;

namespace
{
    const std::string regionPath = MonitorShmHost::defaultPath();

    constexpr int notPlantable = 77; // the system does not let us build this case

    // A case returns 0, notPlantable, or the number of its first failed check.
    struct Checks
    {
        int count = 0;
        int failed = 0;
        void operator() (bool ok) { ++count; if (! ok && failed == 0) failed = count; }
    };

    int lowestFreeDescriptor()
    {
        const int fd = ::dup (0);
        ::close (fd);
        return fd;
    }

    off_t sizeOfRegion()
    {
        struct stat info {};
        return ::lstat (regionPath.c_str(), &info) == 0 ? info.st_size : -1;
    }

    int plantFile (off_t size, mode_t mode, std::uint8_t fill)
    {
        const int fd = ::open (regionPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0 || ::fchmod (fd, mode) != 0 || ::ftruncate (fd, size) != 0)
            return -1;
        std::vector<std::uint8_t> junk ((std::size_t) std::min<off_t> (size, 4096), fill);
        if (::pwrite (fd, junk.data(), junk.size(), 0) != (ssize_t) junk.size())
            return -1;
        return fd;
    }

    bool closedAndReadsNothing (const MonitorShmHost& link)
    {
        return ! link.isActive() && ! link.isStandby() && link.header() == nullptr && ! link.appIsLive()
            && link.hostSampleRate() == 0 && link.negotiatedChannels() == 0 && link.underruns() == 0;
    }

    bool setLimit (int resource, rlim_t soft)
    {
        rlimit limit {};
        if (::getrlimit (resource, &limit) != 0)
            return false;
        limit.rlim_cur = soft;
        return ::setrlimit (resource, &limit) == 0;
    }

    [[maybe_unused]] long mappedBytes() // unused where a sanitizer makes the address-space case unplantable
    {
        long pages = 0;
        FILE* statm = std::fopen ("/proc/self/statm", "r");
        if (statm == nullptr)
            return -1;
        const bool read = std::fscanf (statm, "%ld", &pages) == 1;
        std::fclose (statm);
        return read ? pages * ::sysconf (_SC_PAGESIZE) : -1;
    }

    struct Case
    {
        const char* name;
        bool refused; // whether the link must end closed or on standby
        std::function<int()> run;
    };

    const Case cases[] = {
        { "a character device", true, [] {
              if (::mknod (regionPath.c_str(), S_IFCHR | 0600, ::makedev (1, 5)) != 0) // /dev/zero's numbers
                  return notPlantable;
              Checks check;
              MonitorShmHost link;
              check (! link.open());
              check (closedAndReadsNothing (link));
              struct stat info {};
              check (::lstat (regionPath.c_str(), &info) == 0 && S_ISCHR (info.st_mode));
              return check.failed;
          } },
        { "a world-writable file of ours", false, [] {
              // Usable, as it is ours with one link; a claim neither repairs nor changes its mode.
              const int planted = plantFile (3 * (off_t) regionBytes, 0666, 0xA5);
              if (planted < 0)
                  return notPlantable;
              ::close (planted);
              Checks check;
              MonitorShmHost link;
              check (link.open() && link.isActive());
              struct stat info {};
              check (::stat (regionPath.c_str(), &info) == 0 && (info.st_mode & 0777) == 0666);
              check (info.st_size == (off_t) regionBytes);
              check (link.header()->magic == headerMagic && link.negotiatedChannels() == 2 && link.header()->writePos == 0);
              return check.failed;
          } },
        { "a shared lock held by a program that is not a plug-in", true, [] {
              const int holder = plantFile ((off_t) regionBytes, 0600, 0x00);
              if (holder < 0 || ::flock (holder, LOCK_SH | LOCK_NB) != 0)
                  return notPlantable;
              {
                  RegionView view;
                  view.header().magic = 0xDEADBEEF;
                  view.header().channels = 40;
                  view.header().hostSampleRate = 12345;
                  view.header().writePos = 77;
              }
              std::vector<std::uint8_t> before (regionBytes);
              if (::pread (holder, before.data(), regionBytes, 0) != (ssize_t) regionBytes)
                  return notPlantable;

              Checks check;
              MonitorShmHost link;
              check (link.open() && link.isStandby());
              check (! link.tryTakeOver());
              float sample = 1.0f;
              float* outs[] = { &sample };
              link.setHostConfig (48000, 64, 2);
              link.pullPlanar (outs, 1, 1);
              link.touchHeartbeat();
              std::vector<std::uint8_t> after (regionBytes);
              check (::pread (holder, after.data(), regionBytes, 0) == (ssize_t) regionBytes && after == before);
              check (std::equal_to<float>() (sample, 1.0f));
              // The header is read as it stands; magic is never looked at.
              check (link.negotiatedChannels() == 40 && link.hostSampleRate() == 12345u);

              ::close (holder);
              check (link.tryTakeOver() && link.negotiatedChannels() == 2);
              return check.failed;
          } },
        { "a file that may not grow (file-size limit)", true, [] {
              // Growing past the limit would raise SIGXFSZ, which kills a host
              // that left it at its default: the claim must not try.
              if (! setLimit (RLIMIT_FSIZE, 4096))
                  return notPlantable;
              const int descriptors = lowestFreeDescriptor();
              Checks check;
              MonitorShmHost link;
              check (! link.open());
              check (closedAndReadsNothing (link));
              check (lowestFreeDescriptor() == descriptors);
              check (regionLockIsFree());
              check (sizeOfRegion() == 0);
              return check.failed;
          } },
        { "a take-over that may not grow the file", true, [] {
              const int holder = plantFile (100, 0600, 0x5A);
              if (holder < 0 || ::flock (holder, LOCK_EX | LOCK_NB) != 0)
                  return notPlantable;
              Checks check;
              MonitorShmHost link;
              check (link.open() && link.isStandby());
              check (setLimit (RLIMIT_FSIZE, 4096));
              ::close (holder);
              check (! link.tryTakeOver());
              check (link.state() == LinkState::seeking); // nobody else holds the lock: not 'in use'
              check (regionLockIsFree()); // given back, not kept by a link that cannot serve
              check (sizeOfRegion() == 100);
              check (setLimit (RLIMIT_FSIZE, RLIM_INFINITY));
              link.keepRegion(); // the next tick tries again
              check (link.isActive());
              check (sizeOfRegion() == (off_t) regionBytes);
              return check.failed;
          } },
        { "no file descriptor left", true, [] {
              if (! setLimit (RLIMIT_NOFILE, (rlim_t) lowestFreeDescriptor()))
                  return notPlantable;
              Checks check;
              MonitorShmHost link;
              check (! link.open());
              check (closedAndReadsNothing (link));
              return check.failed;
          } },
        { "no address space left for the mapping", true, [] {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
              return notPlantable; // the sanitizers' own reservations fail first
#else
              MonitorShmHost warm; // the path string and first allocations come before the limit
              const int descriptors = lowestFreeDescriptor();
              const long used = mappedBytes();
              if (used < 0 || ! setLimit (RLIMIT_AS, (rlim_t) used + 64 * 1024))
                  return notPlantable;
              Checks check;
              MonitorShmHost link;
              check (! link.open());
              check (closedAndReadsNothing (link));
              check (lowestFreeDescriptor() == descriptors);
              check (regionLockIsFree());
              check (sizeOfRegion() == (off_t) regionBytes); // sized by the claim it could not finish
              return check.failed;
#endif
          } },
    };

    int runInChild (const std::function<int()>& body)
    {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit (body());
        int status = 0;
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}
        return WIFEXITED (status) ? WEXITSTATUS (status) : 1000 + (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
    }
}

using HostileTable = RegionTest;

TEST_F (HostileTable, EachCaseIsRefusedOrUsedSafely)
{
    int tried = 0, refused = 0;
    std::string notTried;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        removeRegionPath();
        const int result = runInChild (c.run);
        if (result == notPlantable)
        {
            notTried += std::string (notTried.empty() ? "" : ", ") + c.name;
            continue;
        }
        ++tried;
        if (result >= 1000)
            ADD_FAILURE() << "the case crashed the process with signal " << result - 1000;
        else
            EXPECT_EQ (result, 0) << "first failed check, counted from 1";
        refused += result == 0 && c.refused;
    }
    std::printf ("hostile cases: %d refused or stood by safely, %d used safely, of %d tried; not possible here: %s\n",
                 refused, tried - refused, tried, notTried.empty() ? "none" : notTried.c_str());
    EXPECT_GT (tried, 0);
}
