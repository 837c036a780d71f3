// Whatever someone leaves at the region's path, the link refuses it or guards
// against it, and never crashes, hangs or reads past the file's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "MonitorShmHost.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::test;

namespace
{
const std::string regionPath = MonitorShmHost::defaultPath();
// Must stay below regionPath, since namespace-scope objects in one file are initialised in the
// order they are defined.
const std::string decoyPath = regionPath + ".decoy";

// A failed assertion here returns from this helper alone, not from the calling test. The bytes all
// read as zero, because O_TRUNC empties an old file and ftruncate grows it with zeros.
void makeFile (const std::string& path, off_t size)
{
    const int fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, size), 0);
    ::close (fd);
}

off_t sizeOf (const std::string& path)
{
    // lstat does not follow a symbolic link, so a link at the path is measured itself and not its
    // target; -1 stands for a path that cannot be read, such as a missing one.
    struct stat info = {};
    return ::lstat (path.c_str(), &info) == 0 ? info.st_size : -1;
}

struct Hostile
{
    const char* name;
    std::function<void()> plant;
    bool opens;
};
}

class HostileFiles : public RegionTest
{
protected:
    // Removes the decoy even when a failed assertion ended a test before its own unlink, then lets
    // the base fixture finish.
    void TearDown() override
    {
        ::unlink (decoyPath.c_str());
        RegionTest::TearDown();
    }
};

TEST_F (HostileFiles, AreRefusedAndLeftAlone)
{
    const Hostile cases[] = {
        { "symbolic link",
          []
          {
              makeFile (decoyPath, 10);
              ASSERT_EQ (::symlink (decoyPath.c_str(), regionPath.c_str()), 0);
          },
          false },
        { "dangling symbolic link", [] { ASSERT_EQ (::symlink ("/tmp/kestrune-nowhere", regionPath.c_str()), 0); },
          false },
        { "hard link",
          []
          {
              makeFile (decoyPath, 10);
              // Through a hard link the region's path looks like a regular file of the same owner;
              // the link count of two is what sets it apart.
              ASSERT_EQ (::link (decoyPath.c_str(), regionPath.c_str()), 0);
          },
          false },
        { "directory", [] { ASSERT_EQ (::mkdir (regionPath.c_str(), 0700), 0); }, false },
        { "FIFO", [] { ASSERT_EQ (::mkfifo (regionPath.c_str(), 0600), 0); }, false },
        { "socket",
          []
          {
              const int s = ::socket (AF_UNIX, SOCK_STREAM, 0);
              sockaddr_un address {};
              address.sun_family = AF_UNIX;
              std::snprintf (address.sun_path, sizeof address.sun_path, "%s", regionPath.c_str());
              // bind creates the socket's file at the path, and the file stays there after the
              // descriptor is closed.
              ASSERT_EQ (::bind (s, reinterpret_cast<sockaddr*> (&address), sizeof address), 0);
              ::close (s);
          },
          false },
        { "short file", [] { makeFile (regionPath, 100); }, true },
        { "long file of another layout", [] { makeFile (regionPath, 3 * (off_t) regionBytes); }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Calls such as symlink, mkdir and bind fail on an existing path, so what the previous
        // case planted has to go first.
        removeRegionPath();
        c.plant();
        // Both sizes are taken before the link exists. In cases without a decoy this is -1, and
        // the later comparison then shows that none was created.
        const auto decoySize = sizeOf (decoyPath);
        const auto plantedSize = sizeOf (regionPath);

        MonitorShmHost link;
        EXPECT_EQ (link.open(), c.opens);
        EXPECT_EQ (link.isActive(), c.opens) << "a file we may use is claimed";
        EXPECT_EQ (sizeOf (decoyPath), decoySize) << "the target of a link is never touched";
        if (c.opens) // sized if short; a longer file keeps its length
        {
            // The 100-byte file grows to regionBytes, while the one of three times regionBytes
            // keeps its size.
            EXPECT_EQ (sizeOf (regionPath), std::max (plantedSize, (off_t) regionBytes));
            link.close();
            RegionView view;
            EXPECT_TRUE (view.isOpen() && (view.header().flags.load() & hostLive) == 0) << "the close clears hostLive";
        }
        else
            EXPECT_EQ (link.hostSampleRate(), 0u);
        ::unlink (decoyPath.c_str());
    }
}

TEST_F (HostileFiles, AFileOwnedBySomeoneElseIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    makeFile (regionPath, (off_t) regionBytes);
    ASSERT_EQ (::chown (regionPath.c_str(), 65534, 65534), 0);
    MonitorShmHost link;
    EXPECT_FALSE (link.open());
    // A refused file must not be mistaken for one whose lock is merely held by another instance.
    EXPECT_FALSE (link.isStandby());
}

TEST_F (HostileFiles, AStandbyLinkOverAShortFileReadsNothingUntilItHasItsLength)
{
    // The lock is held by someone who never sized the file.
    makeFile (regionPath, 100);
    const int holder = ::open (regionPath.c_str(), O_RDWR);
    // flock ties the lock to the open file description, so this descriptor shuts out the link's
    // own one although both are in the same process.
    ASSERT_EQ (::flock (holder, LOCK_EX | LOCK_NB), 0);

    MonitorShmHost link;
    ASSERT_TRUE (link.open());
    ASSERT_TRUE (link.isStandby());
    EXPECT_FALSE (link.appIsLive());
    EXPECT_EQ (link.hostSampleRate(), 0u);
    EXPECT_EQ (link.negotiatedChannels(), 0);
    EXPECT_EQ (link.underruns(), 0u);
    EXPECT_EQ (sizeOf (regionPath), 100) << "a standby instance never resizes";

    ASSERT_EQ (::ftruncate (holder, (off_t) regionBytes), 0);
    RegionView view;
    view.header().hostSampleRate = 44100;
    view.header().channels = 4;
    // The standby link notices the new length by itself, with no second open.
    EXPECT_EQ (link.hostSampleRate(), 44100u);
    EXPECT_EQ (link.negotiatedChannels(), 4);

    // Shrunk again under a standby link: back to reading nothing.
    ASSERT_EQ (::ftruncate (holder, 64), 0);
    // The file is again shorter than the region, so the rate reads 0 and not the 44100 stored
    // above.
    EXPECT_EQ (link.hostSampleRate(), 0u);

    ::close (holder);
    // Closing the holder's descriptor freed the lock. The take-over now sizes the file and claims
    // it afresh, which is why the channels read 2 and not the 4 written earlier.
    EXPECT_TRUE (link.tryTakeOver());
    EXPECT_EQ (sizeOf (regionPath), (off_t) regionBytes);
    EXPECT_EQ (link.negotiatedChannels(), 2);
}
