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

#include "CaseSupport.h"
#include "MonitorShmHost.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::test;

namespace
{
const std::string regionPath = MonitorShmHost::defaultPath();

// A case returns 0, notPlantable, or the number of its first failed check.
constexpr int notPlantable = 76; // the system does not let us build this case
static_assert (notPlantable != table::noPrivateTmp);

using Checks = table::Checks;

int lowestFreeDescriptor()
{
    const int fd = ::dup (0);
    ::close (fd);
    return fd;
}

off_t sizeOfRegion()
{
    struct stat info = {};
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
    { "a character device", true,
      []
      {
          if (::mknod (regionPath.c_str(), S_IFCHR | 0600, ::makedev (1, 5)) != 0) // /dev/zero's numbers
              return notPlantable;
          Checks check;
          MonitorShmHost link;
          check (! link.open(), "the link refuses a character device");
          check (closedAndReadsNothing (link), "the refused link reads nothing");
          struct stat info = {};
          check (::lstat (regionPath.c_str(), &info) == 0 && S_ISCHR (info.st_mode), "the device is left at the path");
          return check.failed;
      } },
    { "a world-writable file of ours", false,
      []
      {
          // Usable, as it is ours with one link; a claim changes neither its mode nor, as it
          // is longer than the region, its length.
          const int planted = plantFile (3 * (off_t) regionBytes, 0666, 0xA5);
          if (planted < 0)
              return notPlantable;
          ::close (planted);
          Checks check;
          MonitorShmHost link;
          check (link.open() && link.isActive(), "the link serves a world-writable file of ours");
          struct stat info = {};
          check (::stat (regionPath.c_str(), &info) == 0 && (info.st_mode & 0777) == 0666,
                 "the claim leaves the file's mode as it was");
          check (info.st_size == 3 * (off_t) regionBytes, "the claim keeps a longer file's length");
          check (link.header()->magic == headerMagic && link.negotiatedChannels() == 2 && link.header()->writePos == 0,
                 "the claim lays a fresh header over the junk");
          return check.failed;
      } },
    { "a shared lock held by a program that is not a plug-in", true,
      []
      {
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
          check (link.open() && link.isStandby(), "the link stands by beside a shared lock");
          check (! link.tryTakeOver(), "no take-over while the shared lock is held");
          float sample = 1.0f;
          float* outs[] = { &sample };
          link.setHostConfig (48000, 64, 2);
          link.pullPlanar (outs, 1, 1);
          link.touchHeartbeat();
          std::vector<std::uint8_t> after (regionBytes);
          check (::pread (holder, after.data(), regionBytes, 0) == (ssize_t) regionBytes && after == before,
                 "standing by writes nothing into the holder's file");
          check (std::equal_to<float>() (sample, 1.0f), "standing by leaves the output as it was");
          // The header is read as it stands; magic is never looked at.
          check (link.negotiatedChannels() == 40 && link.hostSampleRate() == 12345u,
                 "the header is read as it stands, magic unread");

          ::close (holder);
          check (link.tryTakeOver() && link.negotiatedChannels() == 2,
                 "the link takes over once the lock is given back");
          return check.failed;
      } },
    { "a file that may not grow (file-size limit)", true,
      []
      {
          // Growing past the limit would raise SIGXFSZ, which kills a host
          // that left it at its default: the claim must not try. Nor may the
          // link make a file it cannot size: the path stays free for the
          // companion to make the region whole there.
          if (! setLimit (RLIMIT_FSIZE, 4096))
              return notPlantable;
          const int descriptors = lowestFreeDescriptor();
          Checks check;
          MonitorShmHost link;
          check (! link.open(), "the link refuses a file that may not grow");
          check (closedAndReadsNothing (link), "the refused link reads nothing");
          check (lowestFreeDescriptor() == descriptors, "no descriptor is left open");
          check (sizeOfRegion() == -1, "no file is made at the path");
          check (setLimit (RLIMIT_FSIZE, RLIM_INFINITY) && ::close (plantFile (100, 0600, 0x5A)) == 0
                     && setLimit (RLIMIT_FSIZE, 4096),
                 "someone without the limit leaves a short file there");
          check (! link.open() && closedAndReadsNothing (link), "the link refuses that one too");
          check (regionLockIsFree(), "the lock is given back");
          check (sizeOfRegion() == 100, "the file keeps its length of 100 bytes");
          return check.failed;
      } },
    { "a take-over that may not grow the file", true,
      []
      {
          const int holder = plantFile (100, 0600, 0x5A);
          if (holder < 0 || ::flock (holder, LOCK_EX | LOCK_NB) != 0)
              return notPlantable;
          Checks check;
          MonitorShmHost link;
          check (link.open() && link.isStandby(), "the link stands by beside an exclusive lock");
          check (setLimit (RLIMIT_FSIZE, 4096), "the file-size limit can be set");
          ::close (holder);
          check (! link.tryTakeOver(), "the take-over fails when the file may not grow");
          check (link.state() == LinkState::seeking, "seeking: nobody else holds the lock, so not 'in use'");
          check (regionLockIsFree(), "the lock is given back"); // not kept by a link that cannot serve
          check (sizeOfRegion() == 100, "the file keeps its length of 100 bytes");
          check (setLimit (RLIMIT_FSIZE, RLIM_INFINITY), "the file-size limit can be lifted");
          link.keepRegion(); // the next tick tries again
          check (link.isActive(), "the next tick serves once the file may grow");
          check (sizeOfRegion() == (off_t) regionBytes, "the file has the region's length");
          return check.failed;
      } },
    { "no file descriptor left", true,
      []
      {
          if (! setLimit (RLIMIT_NOFILE, (rlim_t) lowestFreeDescriptor()))
              return notPlantable;
          Checks check;
          MonitorShmHost link;
          check (! link.open(), "the link refuses with no descriptor left");
          check (closedAndReadsNothing (link), "the refused link reads nothing");
          return check.failed;
      } },
    { "no address space left for the mapping", true,
      []
      {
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
          check (! link.open(), "the link refuses with no address space left");
          check (closedAndReadsNothing (link), "the refused link reads nothing");
          check (lowestFreeDescriptor() == descriptors, "no descriptor is left open");
          check (regionLockIsFree(), "the lock is given back");
          check (sizeOfRegion() == (off_t) regionBytes,
                 "the file was sized by the claim it could not finish"); // sized by the claim it could not finish
          return check.failed;
#endif
      } },
};
}

TEST (HostileTable, EachCaseIsRefusedOrUsedSafely)
{
    int tried = 0, refused = 0;
    std::string notTried;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A /tmp of the case's own: room for the largest file planted, and
        // nothing of another case's (or of this user's real region) in it.
        const int result = table::runInChild ({ c.name, "8m", c.run });
        if (result == table::noPrivateTmp)
            GTEST_SKIP() << "no private /tmp here (mount and user namespaces are refused)";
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
