/*
 * Checks the shared region's layout and the link's behaviour on it, from the file's path to the
 * calls made on the audio thread. Most tests open a MonitorShmHost, which claims the region, and
 * then a separate RegionView onto the same bytes. The view plays the other side: it sets
 * positions, flags and stamps, the link acts on them, and the result is read back from the header
 * or the output buffers. The link has to open first, because a claim resets whatever the region
 * held.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "FreshClaim.h"
#include "LinkMoves.h"
#include "MonitorShmHost.h"
#include "RealtimeGuard.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::test;

namespace
{
// Reads at a byte offset given by the test, so the check does not depend on the header struct's
// own layout. memcpy avoids alignment and aliasing trouble.
template <typename T>
T fieldAt (const std::uint8_t* bytes, std::size_t offset)
{
    T value;
    std::memcpy (&value, bytes + offset, sizeof value);
    return value;
}
}

TEST (RegionPath, IsTheDecimalEffectiveUserId)
{
    EXPECT_EQ (MonitorShmHost::defaultPath(), "/tmp/kestrune-monitor-" + std::to_string (::geteuid()) + ".shm");
    if (::geteuid() == 0)
    {
        EXPECT_EQ (MonitorShmHost::defaultPath(), "/tmp/kestrune-monitor-0.shm");
    }
}

using RegionClaim = RegionTest;

TEST_F (RegionClaim, LaysOutTheHeaderByteForByte)
{
    // Leave junk everywhere first: the claim must zero what it does not set.
    {
        // This link must be gone before the next one opens, or its lock would leave that one
        // standing by. The file and its junk stay behind.
        MonitorShmHost first;
        ASSERT_TRUE (first.open());
        // Covers the ring as well as the header, since the header lies at the start of the region.
        std::memset (static_cast<void*> (first.header()), 0xA5, regionBytes);
    }

    MonitorShmHost link;
    // The two readings bracket the open, so the claim's stamp must fall between them.
    const auto before = nowNs();
    ASSERT_TRUE (link.open());
    const auto after = nowNs();
    ASSERT_TRUE (link.isActive());
    ASSERT_FALSE (link.isStandby());

    struct stat info = {};
    ASSERT_EQ (::stat (MonitorShmHost::defaultPath().c_str(), &info), 0);
    EXPECT_EQ (info.st_size, (off_t) regionBytes);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    RegionView view;
    ASSERT_TRUE (view.isOpen());
    const auto* b = view.bytes();
    // Little-endian order stores the lowest byte first, so the '1' of KRM1 comes at offset 0.
    EXPECT_EQ (std::memcmp (b, "1MRK", 4), 0); // 'KRM1' in little-endian
    EXPECT_EQ (fieldAt<std::uint32_t> (b, 0), headerMagic);
    EXPECT_EQ (fieldAt<std::uint32_t> (b, 4), 2u);
    EXPECT_EQ (fieldAt<std::uint32_t> (b, 8), 2u);
    EXPECT_EQ (fieldAt<std::uint32_t> (b, 12), 8192u);
    EXPECT_EQ (fieldAt<std::uint32_t> (b, 24), 1u);
    const auto stamp = fieldAt<std::uint64_t> (b, 48);
    EXPECT_GE (stamp, before);
    EXPECT_LE (stamp, after);
    // The stamp is in nanoseconds but moves in whole microseconds.
    EXPECT_EQ (stamp % 1000, 0u);

    EXPECT_EQ (freshClaimFault (view.header(), before, after), ""); // and every other byte 0
}

TEST_F (RegionClaim, RingIndexingMatchesTheByteOffsets)
{
    MonitorShmHost link;
    ASSERT_TRUE (link.open());
    RegionView view;
    float* ring = view.ring();

    struct Case
    {
        std::uint32_t channels;
        std::uint64_t position;
        std::size_t byteOffset;
    };
    // Position 8193 is slot 1: 1 frame of 2 channels of 4 bytes is 8, plus a 256-byte header gives
    // 264. With 6 channels, position 10 gives 240 + 256 = 496. 2^32 is a multiple of 8192, so the
    // last position is slot 3, at 24 + 256 = 280.
    for (const auto& c : { Case { 2, 8193, 264 }, Case { 6, 10, 496 },
                           Case { 2, (1ull << 32) + 3, 280 } /* full 64-bit position mod M */ })
    {
        SCOPED_TRACE (c.channels);
        // Has to come before the positions are set, because a changed channel count moves readPos
        // up to writePos.
        link.setHostConfig (48000, 1, c.channels);
        view.header().readPos = c.position;
        view.header().writePos = c.position + 1;
        // Turns the byte offset into an index into the ring's floats: (264 - 256) / 4 is 2, the
        // left sample of frame 1.
        const std::size_t sampleIndex = (c.byteOffset - headerBytes) / 4;
        ring[sampleIndex] = 0.5f;
        ring[sampleIndex + 1] = -0.25f;

        // Neither expected sample is 9, so an output left unwritten fails the check.
        float left = 9, right = 9;
        float* outs[] = { &left, &right };
        link.pullPlanar (outs, 2, 1);
        EXPECT_EQ (left, 0.5f);
        EXPECT_EQ (right, -0.25f);
    }
}

using HostConfig = RegionTest;

TEST_F (HostConfig, ChannelChangesDropWhatIsBuffered)
{
    MonitorShmHost link;
    ASSERT_TRUE (link.open());
    RegionView view;
    auto& h = view.header();

    struct Case
    {
        std::uint32_t channels;
        std::uint32_t expectChannels;
        bool expectReset;
    };
    // The rows run in order on one link, and each starts from the channel count the previous one
    // left. That is why 0 and 17 expect the 16 set before them.
    const Case cases[] = {
        { 2, 2, false }, // unchanged: keep the buffer
        { 6, 6, true }, // new stride: old frames are meaningless
        { 16, 16, true },  { 0, 16, false }, // out of range: ignored
        { 17, 16, false }, { 1, 1, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.channels);
        h.writePos = 5000;
        h.readPos = 1000;
        // Read before the pause of a millisecond, which makes the next stamp strictly greater even
        // though stamps move in microsecond steps.
        const auto beat = h.hostHeartbeatNs.load();
        ::usleep (1000);
        // Rate and block size differ from row to row, which shows that both are stored even when
        // the channel count is ignored.
        link.setHostConfig (44100 + c.channels, 64 + c.channels, c.channels);
        EXPECT_EQ (h.hostSampleRate.load(), 44100 + c.channels);
        EXPECT_EQ (h.hostBlockSize.load(), 64 + c.channels);
        EXPECT_EQ (h.channels.load(), c.expectChannels);
        // A reset sets readPos to writePos, which drops the 4000 frames waiting between 1000 and
        // 5000.
        EXPECT_EQ (h.readPos.load(), c.expectReset ? 5000u : 1000u);
        EXPECT_GT (h.hostHeartbeatNs.load(), beat);
    }
}

using Liveness = RegionTest;

TEST_F (Liveness, AppIsLiveWithinTwoSecondsOfItsStamp)
{
    MonitorShmHost link;
    ASSERT_TRUE (link.open());
    RegionView view;
    auto& h = view.header();

    struct Case
    {
        const char* name;
        bool appLiveBit;
        // How far the stamp lies in the past; a negative age puts it in the future.
        std::int64_t ageNs;
        bool live;
    };
    const Case cases[] = {
        { "fresh", true, 0, true },
        { "1.5 s", true, 1500000000, true },
        { "1.99 s", true, 1990000000, true }, // the exact edge: tests/clock, under a frozen clock
        { "2 s", true, 2000000000, false },
        { "an hour", true, 3600000000000, false },
        { "future", true, -3600000000000, true },
        { "bit clear", false, 0, false },
        { "bit clear, future", false, -1000000000, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The clock runs on between stamping and asking: a live stamp near the
        // edge may age past it when this thread is preempted. Such a round
        // proves nothing and is asked again; the answer is checked on every
        // round the elapsed time could not have changed.
        int conclusive = 0;
        for (int round = 0; round < 100 && conclusive == 0; ++round)
        {
            h.flags = hostLive | (c.appLiveBit ? appLive : 0u);
            const auto stamped = nowNs();
            // For a negative age the cast gives a huge unsigned number, and the subtraction wraps
            // round to a later time: an age of -1 s yields stamped plus 1 s.
            h.appHeartbeatNs = stamped - (std::uint64_t) c.ageNs;
            const bool live = link.appIsLive();
            const auto elapsed = (std::int64_t) (nowNs() - stamped);
            // Only rows expected to be live can be spoiled by a delay. At 1.99 s there are 10 ms
            // to spare, so a round that took longer is thrown away. Rows expected to be dead only
            // grow older and are judged at once.
            if (c.live && c.ageNs + elapsed >= (std::int64_t) appLiveWindowNs)
                continue;
            EXPECT_EQ (live, c.live);
            ++conclusive;
        }
        // Fails a row that never got a usable round, which would otherwise pass without having
        // been checked.
        EXPECT_EQ (conclusive, 1) << "every round was preempted past the edge";
    }

    struct Stamp
    {
        std::uint64_t value;
        bool live;
    };
    // The extremes of the field: 0 and 1 are long past, while the largest value lies ahead of the
    // clock and counts as live, like any future stamp.
    for (const auto& s : { Stamp { 0, false }, Stamp { ~0ull, true }, Stamp { 1, false } })
    {
        h.flags = hostLive | appLive;
        h.appHeartbeatNs = s.value;
        EXPECT_EQ (link.appIsLive(), s.live) << s.value;
    }
}

TEST_F (Liveness, AStandbyLinkAnswersFromTheSharedHeader)
{
    MonitorShmHost serving, watching;
    ASSERT_TRUE (serving.open());
    ASSERT_TRUE (watching.open());
    ASSERT_TRUE (watching.isStandby());

    RegionView view;
    view.header().flags |= appLive;
    view.header().appHeartbeatNs = nowNs();
    // The serving link writes the rate and channels and the view writes the rest, so the answers
    // below can only come from the shared header.
    serving.setHostConfig (96000, 128, 6);
    view.header().underrunCount = 77;

    EXPECT_TRUE (watching.appIsLive());
    EXPECT_EQ (watching.hostSampleRate(), 96000u);
    EXPECT_EQ (watching.negotiatedChannels(), 6);
    EXPECT_EQ (watching.underruns(), 77u);
}

using ClosedLink = RegionTest;

// Rows 4, 26: a link closed after serving stays closed through ticks, audio
// calls and status reads: it makes no file and reads nothing.
TEST_F (ClosedLink, DoesNothingAndReadsZero)
{
    MonitorShmHost link;
    ASSERT_TRUE (link.open() && link.isActive());
    link.close();
    // With the file removed, the access check below can tell whether a later call created it
    // again.
    removeRegionPath();
    float sample = 3.0f;
    float* outs[] = { &sample };
    link.setHostConfig (48000, 64, 2);
    link.pullPlanar (outs, 1, 1);
    link.touchHeartbeat();
    link.tick();
    EXPECT_EQ (link.state(), LinkState::closed);
    EXPECT_NE (::access (MonitorShmHost::defaultPath().c_str(), F_OK), 0) << "a closed link's tick made the file";
    // A closed link is not a standby one: although no one holds the lock, only open may bring it
    // back.
    EXPECT_FALSE (link.tryTakeOver());
    EXPECT_EQ (sample, 3.0f);
    EXPECT_FALSE (link.appIsLive());
    EXPECT_EQ (link.hostSampleRate(), 0u);
    EXPECT_EQ (link.negotiatedChannels(), 0);
    EXPECT_EQ (link.underruns(), 0u);
    EXPECT_EQ (link.header(), nullptr);
    EXPECT_EQ (link.samples(), nullptr);
}

// The tests' builds stop on a move no row of STATES.md makes: a build that
// lost the check would run every state table test unchecked.
TEST (LinkMoves, AreCheckedInTheTestsBuilds) { EXPECT_TRUE (link::movesChecked); }

using OpenAgain = RegionTest;

// Rows 27, 1, 2: `open` gives back whatever the link held before it opens
// the path again. A lock kept from before would refuse the new descriptor
// (the lock belongs to the open file), leaving a server standing by.
TEST_F (OpenAgain, ReleasesFirstWhateverTheState)
{
    MonitorShmHost link;
    ASSERT_TRUE (link.open() && link.isActive());
    // A position no fresh claim has, so the check after the second open shows that the region was
    // claimed again and not just kept.
    link.header()->writePos.store (5000);
    const auto now = nowNs();
    ASSERT_TRUE (link.open()) << "from serving";
    EXPECT_TRUE (link.isActive()) << "the lock it held was given back first";
    EXPECT_EQ (freshClaimFault (*link.header(), now), "");

    MonitorShmHost other;
    ASSERT_TRUE (other.open() && other.isStandby());
    ASSERT_TRUE (other.open()) << "from standing by";
    EXPECT_TRUE (other.isStandby());
    link.close();
    // Had the second open kept the earlier descriptor too, other would hold two open files on the
    // region.
    EXPECT_TRUE (other.tryTakeOver()) << "one file held, whose lock is now free";

    removeRegionPath();
    ASSERT_EQ (::symlink ("/tmp/elsewhere", MonitorShmHost::defaultPath().c_str()), 0);
    EXPECT_FALSE (other.open()) << "from serving, to a path it may not use";
    // The failed open has already given up serving, yet the link ends up seeking and not closed.
    EXPECT_EQ (other.state(), LinkState::seeking);
    removeRegionPath();
    // Once the symbolic link is gone, the same object can open and serve again.
    EXPECT_TRUE (other.open() && other.isActive()) << "from seeking";
}

using RealtimePath = RegionTest;

TEST_F (RealtimePath, ConfigPullAndHeartbeatAllocateLockAndCallNothing)
{
    MonitorShmHost link;
    ASSERT_TRUE (link.open());
    RegionView view;
    constexpr int channels = 12, frames = 512;
    // All buffers are set up before the watched block runs, so the test's own allocations are not
    // counted. Each output points to its own run of 512 samples in this storage.
    std::vector<float> storage ((std::size_t) channels * frames);
    float* outs[channels];
    for (int k = 0; k < channels; ++k)
        outs[k] = storage.data() + (std::size_t) k * frames;

    auto block = [&]
    {
        for (int i = 0; i < 200; ++i)
        {
            view.header().writePos = view.header().readPos + (i % 3 == 0 ? 100 : 9000); // short, full, overrun
            link.setHostConfig (48000, frames, i % 2 ? 12 : 2);
            link.pullPlanar (outs, channels, frames);
            link.touchHeartbeat();
        }
    };
    const auto report = checkAudioPath (block, block);
    EXPECT_EQ (report.allocations, 0);
    EXPECT_EQ (report.locks, 0);
    // System calls are judged only where the guard could watch them; allocations and locks are
    // checked in any case.
    if (report.syscallsWatched)
    {
        EXPECT_EQ (report.syscalls, 0) << "first system call: " << report.firstSyscall;
    }
}
