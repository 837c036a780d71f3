// The writer library against the plug-in's own link, in one process: each
// case is a way the region's rules used to lose audio, held against the
// reader's real pull and its underrun count.
#include "kestrune_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "MonitorShmHost.h"
#include "RegionFixture.h"
#include "TestPattern.h"

using namespace kestrune;
using namespace kestrune::test;

namespace
{
// What an application's audio callback does: render what the writer wants.
std::uint32_t feed (kw_writer& w)
{
    static std::vector<float> frames ((std::size_t) ringFrames * maxChannels);
    kw_format f;
    const auto wanted = kw_wanted (&w, &f);
    for (std::uint32_t i = 0; i < wanted; ++i)
        for (std::uint32_t c = 0; c < f.channels; ++c)
            frames[(std::size_t) i * f.channels + c] = companion::patternSample (f.position + i, c);
    return kw_write (&w, &f, frames.data(), wanted);
}

// One host block through the link, as processBlock makes it; the underruns it counted.
std::uint32_t pull (MonitorShmHost& link, std::uint32_t block, std::uint32_t channels = 2)
{
    std::vector<float> samples ((std::size_t) block * channels);
    std::vector<float*> outputs;
    for (std::uint32_t c = 0; c < channels; ++c)
        outputs.push_back (samples.data() + (std::size_t) c * block);
    const auto before = link.header()->underrunCount.load();
    link.setHostConfig (48000, block, channels);
    link.pullPlanar (outputs.data(), (int) channels, (int) block);
    return link.header()->underrunCount.load() - before;
}
}

using Writer = RegionTest;

// The preparation announces 1024 frames (JUCE's AAX layer), then the host
// pulls its real block at once: a lead of the announcement loses the rest
// of the first block. The ring is full until that pull; then the lead
// settles to the block really pulled.
TEST_F (Writer, FillsTheRingUntilTheFirstPullThenKeepsTheBlockPulled)
{
    const struct
    {
        std::uint32_t block, firstUnderruns, settledLead;
    } cases[] = {
        { 512, 0, 512 },
        { 4096, 0, 4096 },
        { 8192, 0, 8192 },
        { 16384, 16384 - 8192, 8192 }, // a block longer than the ring loses the excess
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.block);
        MonitorShmHost link;
        ASSERT_TRUE (link.open());
        link.setHostConfig (48000, 1024, 2);
        kw_writer w {};
        ASSERT_TRUE (kw_open (&w, nullptr, 1));
        EXPECT_EQ (feed (w), (std::uint32_t) ringFrames) << "before the first pull, the whole ring";
        EXPECT_EQ (pull (link, c.block), c.firstUnderruns);
        // Until the ring filled before the first pull has drained.
        for (std::uint32_t i = 0; i < ringFrames / c.block + 1; ++i)
        {
            feed (w);
            EXPECT_EQ (pull (link, c.block), c.firstUnderruns) << "pull " << i + 2;
        }
        feed (w);
        kw_state now;
        kw_status (&w, &now);
        EXPECT_EQ (now.lead, c.settledLead);
        EXPECT_EQ (now.buffered, c.settledLead) << "settled: no more latency than the block needs";
        kw_close (&w);
        link.close();
        removeRegionPath();
    }
}

// A claim zero-fills the file and stores writePos 0: a writer whose last
// value was 0 (right after a claim; a host's start makes two 4 to 7 ms
// apart) cannot tell the claim by writePos. Here the zero-fill lands in the
// middle of the copy (a view whose second page is the header again), so the
// frames copied before it are gone: they must not be published.
TEST (WriterClaims, ANewClaimDuringTheCopyIsSeenWhenTheLastWritePosWasZero)
{
    AliasedRegion region;
    ASSERT_TRUE (region.isOpen());
    auto* h = region.header();
    h->flags.store (hostLive);

    kw_writer w {};
    kw_attach (&w, h);
    kw_format f;
    ASSERT_EQ (kw_wanted (&w, &f), (std::uint32_t) ringFrames);
    ASSERT_EQ (f.position, 0u);
    ASSERT_NE (h->appHeartbeatNs.load(), 0u) << "the writer stamped";

    // The frames that land on the header keep every word but the stamp,
    // which the claim's zero-fill clears (writePos is 0 before and after).
    const auto first = region.frameOnHeaderWord (0, 2);
    std::vector<float> frames ((first + 64) * 2, 0.25f);
    std::memcpy (&frames[first * 2], h, 64);
    const std::uint64_t zero = 0;
    std::memcpy (reinterpret_cast<char*> (&frames[first * 2]) + offsetof (MonitorShmHeader, appHeartbeatNs), &zero,
                 sizeof zero);
    EXPECT_EQ (kw_write (&w, &f, frames.data(), (std::uint32_t) (first + 8)), 0u);
    EXPECT_EQ (h->writePos.load(), 0u) << "frames the claim erased were published";

    // The next call sees the claim and writes on.
    ASSERT_EQ (kw_wanted (&w, &f), (std::uint32_t) ringFrames);
    kw_state now;
    kw_status (&w, &now);
    EXPECT_EQ (now.claims, 1u);
    EXPECT_EQ (kw_write (&w, &f, frames.data(), 4), 4u);
    EXPECT_EQ (h->writePos.load(), 4u);
    kw_close (&w);
}

// The path names a new file: it is live at once, so the plug-in follows
// it, and the old one is fed until the plug-in has claimed the new one, so
// the track loses nothing between the plug-in's looks.
TEST_F (Writer, FeedsTheOldFileUntilThePlugInClaimsTheNewOne)
{
    const auto path = MonitorShmHost::defaultPath();
    MonitorShmHost link;
    ASSERT_TRUE (link.open());
    link.setHostConfig (48000, 512, 2);
    kw_writer w {};
    w.min_lead = 1024;
    ASSERT_TRUE (kw_open (&w, nullptr, 1));
    feed (w);
    EXPECT_EQ (pull (link, 512), 0u);
    RegionView old; // the first file, as another process maps it
    ASSERT_TRUE (old.isOpen());

    // Another process removes the path; the writer makes a new file there.
    ASSERT_EQ (::unlink (path.c_str()), 0);
    ASSERT_TRUE (kw_follow (&w));
    RegionView fresh;
    ASSERT_TRUE (fresh.isOpen());
    EXPECT_NE (fresh.header().flags.load() & appLive, 0u) << "live at once, or the plug-in never follows it";
    EXPECT_NE (fresh.header().appHeartbeatNs.load(), 0u);
    std::uint32_t lost = 0;
    for (int i = 0; i < 20; ++i)
    {
        kw_follow (&w);
        feed (w);
        lost += pull (link, 512);
    }
    EXPECT_EQ (lost, 0u) << "the old file, still served, was fed";
    EXPECT_NE (old.header().flags.load() & appLive, 0u);

    // The plug-in's look at the path follows the live new file and claims it.
    link.keepRegion();
    link.tryTakeOver();
    ASSERT_TRUE (link.isActive());
    link.setHostConfig (48000, 512, 2);
    feed (w);
    EXPECT_EQ (pull (link, 512), 0u) << "the writer moved to the new file at its claim";
    EXPECT_EQ (link.samples()[0], companion::patternSample (0, 0)) << "from the claim's position 0";
    kw_follow (&w);
    EXPECT_EQ (old.header().flags.load() & appLive, 0u) << "the file left says no application writes it";
    kw_close (&w);
}

// The library's housekeeping thread retires files while the audio thread
// writes them: under TSan, any access to a file given back, or a race on the
// writer's own state, shows here. Each new file is followed and written.
TEST_F (Writer, ItsThreadMovesFilesUnderABusyAudioThread)
{
    const auto path = MonitorShmHost::defaultPath();
    MonitorShmHost link;
    ASSERT_TRUE (link.open());
    kw_writer w {};
    ASSERT_TRUE (kw_open (&w, nullptr, 1));
    ASSERT_TRUE (kw_start (&w));
    std::atomic<bool> stop { false };
    std::thread audio (
        [&]
        {
            while (! stop.load())
            {
                feed (w);
                kw_state now;
                kw_status (&w, &now);
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        });
    const int moves = 5;
    for (int i = 0; i < moves; ++i)
    {
        ASSERT_EQ (::unlink (path.c_str()), 0);
        // The plug-in follows the new file the writer makes, and claims it.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        kw_state now {};
        while (std::chrono::steady_clock::now() < giveUp)
        {
            link.keepRegion();
            link.tryTakeOver();
            kw_status (&w, &now);
            if (now.moves == (std::uint64_t) i + 1 && link.isActive() && link.header()->writePos.load() != 0)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        EXPECT_EQ (now.moves, (std::uint64_t) i + 1);
        EXPECT_NE (link.header()->writePos.load(), 0u) << "move " << i + 1 << ": the new file is written";
    }
    stop = true;
    audio.join();
    kw_close (&w);
}
