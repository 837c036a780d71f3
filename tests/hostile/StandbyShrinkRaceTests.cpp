// A standby instance reads its status (the editor's 8 Hz paint) while the
// program holding the lock shrinks the file and grows it again. Checking the
// length before each read through the mapping leaves a window between the
// check and the load; a shrink landing there is a SIGBUS in the host. Reading
// the standby's header with pread instead cannot fault: a short file gives a
// short read.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MonitorShmHost.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::test;

using StandbyUnderAShrinkingFile = RegionTest;

TEST_F (StandbyUnderAShrinkingFile, StatusReadsNeverFault)
{
    const auto path = MonitorShmHost::defaultPath();
    const int holder = ::open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (holder, 0);
    ASSERT_EQ (::ftruncate (holder, (off_t) regionBytes), 0);
    ASSERT_EQ (::flock (holder, LOCK_EX | LOCK_NB), 0);

    int ready[2];
    ASSERT_EQ (::pipe (ready), 0);
    const pid_t reader = ::fork();
    if (reader == 0)
    {
        MonitorShmHost link;
        const char state = link.open() && link.isStandby() ? 's' : 'x';
        (void) ::write (ready[1], &state, 1);
        for (;;)
        {
            link.appIsLive();
            link.hostSampleRate();
            link.negotiatedChannels();
            link.underruns();
        }
    }
    char state = 0;
    ASSERT_EQ (::read (ready[0], &state, 1), 1);
    ASSERT_EQ (state, 's');

    int status = 0;
    bool died = false;
    for (int flip = 0; flip < 200000 && ! died; ++flip)
    {
        ASSERT_EQ (::ftruncate (holder, 0), 0);
        ASSERT_EQ (::ftruncate (holder, (off_t) regionBytes), 0);
        died = ::waitpid (reader, &status, WNOHANG) == reader;
    }
    if (! died)
    {
        ::kill (reader, SIGKILL);
        ::waitpid (reader, &status, 0);
    }
    ::close (holder);
    ::close (ready[0]);
    ::close (ready[1]);
    EXPECT_FALSE (died) << "the standby instance's process died with signal "
                        << (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
}
