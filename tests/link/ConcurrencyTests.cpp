// A writer and a reader racing for millions of frames: every frame that comes
// out is the right one on the right channel, and every frame that doesn't is
// counted as an underrun. Each race runs until its frames have been played
// or a generous time is up; a slow machine plays fewer, which still proves
// the frames right as long as the ring went round.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MonitorShmHost.h"
#include "RegionFixture.h"
#include "RegionWriter.h"
#include "Sources.h"
#include "TestPattern.h"

using namespace kestrune;
using namespace kestrune::companion;
using namespace kestrune::test;

namespace
{
struct Outcome
{
    std::uint64_t framesOut = 0, played = 0, underruns = 0, wrongSamples = 0, outOfOrder = 0;
};

constexpr auto timeLimit = std::chrono::seconds (120);

// Reads until `totalFrames` have been played (or a generous time is up).
Outcome race (std::uint32_t channels, int block, std::uint64_t totalFrames)
{
    MonitorShmHost link;
    EXPECT_TRUE (link.open());
    link.setHostConfig (48000, (std::uint32_t) block, channels);

    std::atomic<bool> stop { false };
    std::thread writerThread (
        [&]
        {
            RegionWriter writer;
            writer.attach (link.header()); // same addresses as the reader, for the race detector
            auto source = makePatternSource();
            std::vector<float> scratch ((std::size_t) 700 * channels);
            std::uint64_t step = 0;
            while (! stop.load())
            {
                // Uneven bursts, so the reader sees full, partial and empty rings.
                const auto frames = (std::uint32_t) (1 + (step++ * 37) % 700);
                source->render (scratch.data(), writer.appendPosition(), frames, channels, 48000);
                writer.append (scratch.data(), frames, channels);
                if (step % 64 == 0)
                    std::this_thread::yield();
            }
        });

    Outcome outcome;
    std::vector<float> storage ((std::size_t) channels * (std::size_t) block);
    std::vector<float*> outs;
    for (std::uint32_t k = 0; k < channels; ++k)
        outs.push_back (storage.data() + (std::size_t) k * (std::size_t) block);

    std::uint64_t expected = 0;
    const auto underrunsBefore = link.underruns();
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + timeLimit;
    while (outcome.played < totalFrames && std::chrono::steady_clock::now() < deadline)
    {
        std::fill (storage.begin(), storage.end(), 0.0f);
        link.pullPlanar (outs.data(), (int) channels, block);
        bool starved = true;
        for (int j = 0; j < block; ++j)
        {
            ++outcome.framesOut;
            if (std::equal_to<float>() (outs[0][j], 0.0f))
            {
                ++outcome.underruns;
                continue;
            }
            starved = false;
            ++outcome.played;
            const auto code = decodePattern (outs[0][j]);
            if (! code || code->frame != expected % patternPeriod)
                ++outcome.outOfOrder;
            for (std::uint32_t k = 0; k < channels; ++k)
                if (std::not_equal_to<float>() (outs[k][j], patternSample (expected, k)))
                    ++outcome.wrongSamples;
            ++expected;
        }
        if (starved)
            std::this_thread::yield();
    }
    stop = true;
    writerThread.join();
    EXPECT_EQ ((std::uint64_t) (link.underruns() - underrunsBefore), outcome.underruns)
        << "the counter must match the frames that came out silent";
    std::printf ("%u channels, blocks of %d: %llu of %llu frames played, %llu underruns, %.1f s\n", channels, block,
                 (unsigned long long) outcome.played, (unsigned long long) totalFrames,
                 (unsigned long long) outcome.underruns,
                 std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count());
    // The property is only tested where the writer lapped the ring's end.
    EXPECT_GT (outcome.played, (std::uint64_t) ringFrames) << "the writer must have delivered";
    return outcome;
}
}

using WriterAndReader = RegionTest;

TEST_F (WriterAndReader, AgreeOnEveryFrameInStereo)
{
    const auto outcome = race (2, 256, 4'000'000);
    EXPECT_EQ (outcome.wrongSamples, 0u);
    EXPECT_EQ (outcome.outOfOrder, 0u);
}

TEST_F (WriterAndReader, AgreeOnEveryFrameInTwelveChannels)
{
    const auto outcome = race (12, 64, 2'000'000);
    EXPECT_EQ (outcome.wrongSamples, 0u);
    EXPECT_EQ (outcome.outOfOrder, 0u);
}

namespace
{
// What another process does to the file while we serve it, without
// shortening it (a shortened file can fault the audio thread between two
// ticks; see link/REGION.md). A wipe is mended in place; a new file at
// the path is followed; the path deleted leaves the served file served.
enum class Damage
{
    wiped,
    replaced,
    removed
};

void makeNewFileAtPath()
{
    const auto path = MonitorShmHost::defaultPath();
    const int fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_TRUE (fd >= 0 && ::ftruncate (fd, (off_t) regionBytes) == 0);
    if (fd >= 0)
        ::close (fd);
}

void damage (Damage kind)
{
    const auto path = MonitorShmHost::defaultPath();
    if (kind == Damage::wiped)
    {
        const int fd = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
        const std::vector<char> zeros (regionBytes, 0);
        EXPECT_TRUE (fd >= 0 && ::pwrite (fd, zeros.data(), zeros.size(), 0) == (ssize_t) zeros.size());
        if (fd >= 0)
            ::close (fd);
        return;
    }
    EXPECT_EQ (::unlink (path.c_str()), 0);
    if (kind == Damage::replaced)
        makeNewFileAtPath();
}
}

using TickAndAudio = RegionTest;

// The tick claims the region again or opens the path again while the audio
// thread's calls run without pause. Under ThreadSanitizer this is the race
// test of those repairs against the audio calls: the audio thread must never
// read the header or ring while the tick zero-fills, unmaps or maps them.
TEST_F (TickAndAudio, RepairsLandSafelyBetweenRunningAudioCalls)
{
    MonitorShmHost link;
    ASSERT_TRUE (link.open() && link.isActive());

    std::atomic<bool> stop { false };
    std::atomic<long> calls { 0 }, servedCalls { 0 };
    std::thread audio (
        [&]
        {
            std::vector<float> left (64), right (64);
            float* outs[] = { left.data(), right.data() };
            for (long n = 0; ! stop.load(); ++n)
            {
                // A changing channel count drops the ring, so both branches of the config run.
                link.setHostConfig (48000, 64, n % 64 == 0 ? 4 : 2);
                link.pullPlanar (outs, 2, 64);
                link.touchHeartbeat();
                servedCalls.fetch_add (link.isActive() ? 1 : 0);
                calls.fetch_add (1);
            }
        });

    // A failed assertion returns early: the audio thread still ends and joins.
    struct JoinOnReturn
    {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~JoinOnReturn()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } joinOnReturn { stop, audio };

    constexpr int rounds = 300;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + timeLimit;
    int repaired = 0, audioBetween = 0, pendingTicks = 0;
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round)
    {
        const auto kind = (Damage) (round % 3);
        damage (kind);
        SCOPED_TRACE (round);
        // A repair that needs the audio out may stay pending for a tick or more.
        for (int tick = 0; tick < 1000 && std::chrono::steady_clock::now() < deadline; ++tick)
        {
            // The whole tick: a process that held the path's new file for a
            // moment leaves this link standing by until its take-over.
            link.tick();
            if (link.isActive())
                break;
            ++pendingTicks;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        ASSERT_TRUE (link.isActive()) << "the link serves again";
        if (kind == Damage::removed)
        {
            EXPECT_EQ (link.header()->capacityFrames.load(), ringFrames) << "the served file is still served";
            makeNewFileAtPath(); // the next round's damage needs a file at the path
            continue;
        }
        {
            RegionView view;
            ASSERT_TRUE (view.isOpen());
            EXPECT_EQ (view.header().capacityFrames.load(), ringFrames);
        }
        ++repaired;

        // The audio thread runs between two repairs, so each lands among its calls.
        const long before = calls.load();
        while (calls.load() < before + 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        audioBetween += calls.load() >= before + 3;
    }
    stop = true;
    audio.join();
    std::printf ("%d repairs (wiped, replaced, removed in turn), %d with audio calls after them, %d ticks with a repair"
                 " pending, %ld audio calls (%ld while served), %.1f s\n",
                 repaired, audioBetween, pendingTicks, calls.load(), servedCalls.load(),
                 std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count());
    EXPECT_GT (repaired, 30) << "too few repairs to have raced the audio thread";
    EXPECT_EQ (audioBetween, repaired);
}
