// A standby instance reads its status (the editor's 8 Hz paint) while the
// program holding the lock shrinks the file and grows it again. Checking the
// length before each read through the mapping leaves a window between the
// check and the load; a shrink landing there is a SIGBUS in the host. Reading
// the standby's header with pread instead cannot fault: a short file gives a
// short read.
// The shrinking goes on until the reader has read its status many times while
// the file was flipping (however slowly a busy machine runs it), or until a
// generous time is up, which passes as long as the two ever overlapped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MonitorShmHost.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::test;

namespace
{
constexpr std::uint64_t wantedReads = 200000, wantedFlips = 200000;
constexpr auto timeLimit = std::chrono::seconds (120);

// A counter the reader process bumps and this one reads: anonymous memory
// shared across the fork, not the region under test.
struct SharedCounter
{
    SharedCounter()
        : value (static_cast<std::atomic<std::uint64_t>*> (::mmap (
            nullptr, sizeof (std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)))
    {
        if (value == MAP_FAILED)
            value = nullptr;
        else
            new (value) std::atomic<std::uint64_t> (0);
    }
    ~SharedCounter()
    {
        if (value != nullptr)
            ::munmap (value, sizeof *value);
    }
    std::atomic<std::uint64_t>* value;
};
}

using StandbyUnderAShrinkingFile = RegionTest;

TEST_F (StandbyUnderAShrinkingFile, StatusReadsNeverFault)
{
    const auto path = MonitorShmHost::defaultPath();
    const int holder = ::open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (holder, 0);
    ASSERT_EQ (::ftruncate (holder, (off_t) regionBytes), 0);
    ASSERT_EQ (::flock (holder, LOCK_EX | LOCK_NB), 0);

    SharedCounter reads;
    ASSERT_NE (reads.value, nullptr);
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
            reads.value->fetch_add (1, std::memory_order_relaxed);
        }
    }
    char state = 0;
    ASSERT_EQ (::read (ready[0], &state, 1), 1);
    ASSERT_EQ (state, 's');

    int status = 0;
    bool died = false;
    const auto started = std::chrono::steady_clock::now();
    const auto readsBefore = reads.value->load (std::memory_order_relaxed);
    std::uint64_t flips = 0, readsDuring = 0;
    for (; ! died && (flips < wantedFlips || readsDuring < wantedReads); ++flips)
    {
        ASSERT_EQ (::ftruncate (holder, 0), 0);
        ASSERT_EQ (::ftruncate (holder, (off_t) regionBytes), 0);
        died = ::waitpid (reader, &status, WNOHANG) == reader;
        readsDuring = reads.value->load (std::memory_order_relaxed) - readsBefore;
        if (flips % 1024 == 0 && std::chrono::steady_clock::now() - started > timeLimit)
            break;
    }
    std::printf ("%llu shrinks and regrowths, %llu status reads meanwhile, %.1f s\n", (unsigned long long) flips,
                 (unsigned long long) readsDuring,
                 std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count());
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
    EXPECT_GT (readsDuring, 0u) << "the reader never read while the file changed length";
}
