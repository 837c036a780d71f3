// The main job end to end through the AAX layer: the companion stand-in plays
// the numbered pattern, the plug-in runs inside its AAX module as a host runs
// it (effect parameters, algorithm context, native process procedure), and
// what the track receives is checked frame by frame, in AAX channel order.
#include "AaxTestSupport.h"

#include "Player.h"
#include "PluginHost.h"
#include "aax/Playback.h"
#include "RegionFixture.h"
#include "TestPattern.h"

#include <sys/file.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <functional>

using namespace kestrune;
using namespace kestrune::companion;
using namespace kestrune::test;

namespace
{
struct Playback
{
    const char* name;
    const char* layout;
    bool varyBlocks;
};

// Whether another process could claim the region now: a host-side look at the lock.
bool regionIsClaimed()
{
    const int fd = ::open (MonitorShmHost::defaultPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool claimed = ::flock (fd, LOCK_EX | LOCK_NB) != 0;
    ::close (fd);
    return claimed;
}
}

class EndToEnd : public RegionTest, public ::testing::WithParamInterface<Playback>
{
};

TEST_P (EndToEnd, TheTrackCarriesThePatternSampleExactInAaxOrderAndCountsEveryGap)
{
    const auto format = aax::stemFormatNamed (GetParam().layout);
    const auto ringLayout = host::layoutNamed (GetParam().layout);
    std::string error;
    const auto ringOfTrack = ringChannelOfTrack (format, ringLayout, error);
    ASSERT_FALSE (ringOfTrack.empty()) << error;

    auto instance = makeInstance (format, 48000, 256);
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (regionIsClaimed()) << "the new instance serves the region";

    const std::int64_t frames = 48000 * 2;
    aax::PlaybackOptions options;
    options.maxBlock = 256;
    options.varyBlocks = GetParam().varyBlocks;
    options.totalFrames = options.captureFrames = frames;
    aax::Playback audio ({ instance.get() }, options);
    audio.start();
    std::atomic<bool> stop { false };
    auto companion = companionWithGaps (stop);
    aax::waitUntil ([&] { return audio.finished(); }, 60000); // generous: a busy machine is slow, not wrong
    audio.stop();
    stop = true;
    companion.join();

    RegionView view;
    ASSERT_TRUE (view.isOpen());
    EXPECT_EQ (view.header().channels.load(), (std::uint32_t) ringLayout.size());

    const auto& track = audio.captured();
    ASSERT_EQ (track.size(), (std::size_t) ringLayout.size());
    const auto check = checkTrack (track, ringOfTrack);
    EXPECT_EQ (check.frames, (std::uint64_t) frames);
    EXPECT_EQ (check.wrong, 0u) << "every channel carries its ring channel, as JUCE's AAX order says";
    EXPECT_EQ (check.gaps, 0u);
    EXPECT_GT (check.played, (std::uint64_t) frames / 2);
    EXPECT_GT (check.silent, 48000u / 10) << "the late start and the pause must show";
    EXPECT_EQ ((std::uint64_t) view.header().underrunCount.load(), check.silent)
        << "every silent frame is counted, nothing else";
}

INSTANTIATE_TEST_SUITE_P (Layouts, EndToEnd,
                          ::testing::Values (Playback { "Stereo", "stereo", false },
                                             Playback { "SevenOneFour", "7.1.4", false },
                                             Playback { "StereoVaryingBlocks", "stereo", true },
                                             Playback { "SevenOneFourVaryingBlocks", "7.1.4", true }),
                          [] (const auto& instance) { return std::string (instance.param.name); });

using MasterBypass = RegionTest;

TEST_F (MasterBypass, ThroughTheParameterTheInputPassesAndTheRingIsNotRead)
{
    auto instance = makeInstance (AAX_eStemFormat_Stereo, 48000, 128);
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->masterBypassId(), "MasterBypassID");

    // Plays until stopped, keeping far more than the test can take.
    const std::int64_t keep = 48000 * 60;
    aax::PlaybackOptions options;
    options.maxBlock = 128;
    options.captureFrames = keep;
    aax::Playback audio ({ instance.get() }, options);
    audio.start();
    std::atomic<bool> stop { false };
    std::thread companion (
        [&]
        {
            RegionWriter writer;
            ASSERT_TRUE (writer.open());
            auto pattern = makePatternSource();
            play (writer, *pattern, { 0.0, 1024, true, true }, stop);
        });
    RegionView view;
    ASSERT_TRUE (view.isOpen());

    ASSERT_TRUE (aax::waitUntil ([&] { return view.header().readPos.load() > 4800; }, 30000)) << "the ring plays first";
    const auto postedBefore = instance->controller().packetsPosted();
    ASSERT_EQ (instance->setMasterBypass (true), AAX_SUCCESS);
    EXPECT_GT (instance->controller().packetsPosted(), postedBefore) << "GenerateCoefficients posts the bypass packet";
    // Posted by now: the block after the one that may be under way gets it.
    const auto bypassFrom = audio.framesPlayed();

    ASSERT_TRUE (aax::waitUntil ([&] { return audio.framesPlayed() > bypassFrom + 4800; }, 30000));
    const auto readWhileBypassed = view.header().readPos.load();
    const auto underrunsWhileBypassed = view.header().underrunCount.load();
    const auto bypassSettled = audio.framesPlayed();
    ASSERT_TRUE (aax::waitUntil ([&] { return audio.framesPlayed() > bypassSettled + 9600; }, 30000));
    EXPECT_EQ (view.header().readPos.load(), readWhileBypassed) << "a bypassed instance does not read the ring";
    EXPECT_EQ (view.header().underrunCount.load(), underrunsWhileBypassed);
    const auto bypassUntil = audio.framesPlayed();

    ASSERT_EQ (instance->setMasterBypass (false), AAX_SUCCESS);
    EXPECT_TRUE (aax::waitUntil ([&] { return view.header().readPos.load() > readWhileBypassed; }, 30000))
        << "reading resumes when the bypass is off";
    audio.stop();
    stop = true;
    companion.join();

    // From the block after the packet was posted until the call that lifted
    // it, the track is the input, on every channel and frame.
    const auto& track = audio.captured();
    ASSERT_LE (bypassUntil, (std::int64_t) track[0].size());
    std::int64_t passed = 0, other = 0;
    for (auto j = bypassFrom + 128; j < bypassUntil; ++j)
        for (const auto& channel : track)
            (std::equal_to<float>() (channel[(std::size_t) j], 0.5f) ? passed : other)++;
    EXPECT_EQ (other, 0);
    EXPECT_GT (passed, 0);
    std::int64_t patternBefore = 0;
    for (std::int64_t j = 0; j < bypassFrom; ++j)
        patternBefore += decodePattern (track[0][(std::size_t) j]).has_value()
                         && std::not_equal_to<float>() (track[0][(std::size_t) j], 0.5f);
    EXPECT_GT (patternBefore, 0) << "before the bypass the ring played";
}

using TwoInstances = RegionTest;

TEST_F (TwoInstances, OneServesTheOtherStandsByAndTakesOverWhenTheFirstIsDestroyed)
{
    // Different layouts, so the region's channel count shows which one serves.
    auto serving = makeInstance (AAX_eStemFormat_Stereo, 48000, 128);
    auto standing = makeInstance (AAX_eStemFormat_5_1, 48000, 128);
    ASSERT_NE (serving, nullptr);
    ASSERT_NE (standing, nullptr);

    aax::PlaybackOptions options;
    options.maxBlock = 128;
    aax::Playback audio ({ serving.get(), standing.get() }, options);
    audio.start();
    RegionView view;
    ASSERT_TRUE (view.isOpen());
    ASSERT_TRUE (aax::waitUntil ([&] { return view.header().underrunCount.load() > 4800; }, 30000));
    EXPECT_EQ (view.header().channels.load(), 2u) << "the first instance serves";
    // Its blocks keep the stereo count published although the other runs too.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (view.header().channels.load(), 2u) << "the standing-by instance publishes nothing";

    audio.removeInstance (serving.get());
    serving.reset();
    EXPECT_TRUE (aax::waitUntil ([&] { return view.header().channels.load() == 6u; }, 30000))
        << "the standing-by instance claimed the region at a timer tick of the module's message thread";
    EXPECT_TRUE (regionIsClaimed());
    const auto claimedAt = view.header().underrunCount.load();
    EXPECT_TRUE (aax::waitUntil ([&] { return view.header().underrunCount.load() > claimedAt + 1000; }, 30000))
        << "and its blocks count the empty ring";
    audio.stop();
}

using ChannelOrder = RegionTest;

TEST_F (ChannelOrder, EveryLayoutPutsEachRingChannelWhereJucesAaxOrderSays)
{
    const char* layouts[] = {
        "mono", "stereo", "quad", "5.0", "5.1", "5.1.2", "5.1.4", "7.0", "7.1", "7.1.2", "7.1.4"
    };
    for (const auto* layout : layouts)
    {
        SCOPED_TRACE (layout);
        removeRegionPath();
        const auto format = aax::stemFormatNamed (layout);
        const auto ringLayout = host::layoutNamed (layout);
        std::string error;
        const auto ringOfTrack = ringChannelOfTrack (format, ringLayout, error);
        ASSERT_FALSE (ringOfTrack.empty()) << error;

        auto instance = makeInstance (format, 48000, 64);
        ASSERT_NE (instance, nullptr);
        std::vector<void*> contexts;
        contexts.reserve (1);
        aax::runCycle ({ instance.get() }, 64, contexts); // publishes the channel count the companion writes

        // The companion's own writer and pattern, unpaced: the ring holds it all before the blocks run.
        RegionWriter writer;
        ASSERT_TRUE (writer.open());
        const auto stride = writer.stride();
        ASSERT_EQ (stride, (std::uint32_t) ringLayout.size());
        constexpr std::uint32_t frames = 4096;
        std::vector<float> interleaved ((std::size_t) frames * stride);
        makePatternSource()->render (interleaved.data(), writer.appendPosition(), frames, stride, 48000);
        ASSERT_EQ (writer.append (interleaved.data(), frames, stride), frames);

        std::vector<std::vector<float>> track ((std::size_t) instance->numOutputs());
        for (std::uint32_t done = 0; done < frames; done += 64)
        {
            aax::runCycle ({ instance.get() }, 64, contexts);
            for (std::size_t i = 0; i < track.size(); ++i)
                track[i].insert (track[i].end(), instance->output ((int) i), instance->output ((int) i) + 64);
        }
        const auto check = checkTrack (track, ringOfTrack);
        EXPECT_EQ (check.played, frames);
        EXPECT_EQ (check.wrong, 0u);
        EXPECT_EQ (check.gaps, 0u);
    }
}

// The host's own misses, counted apart from the region's underruns: a block
// begun after its frames were due is late. A 20 ms stall inside one 64-frame
// block (1.3 ms at 48 kHz) makes the next one late on any machine; a loop
// that keeps no real-time pace has no deadline to miss.
TEST (HostLateBlocks, AStallLongerThanABlockMakesTheNextLateAndAnUnpacedLoopIsNeverLate)
{
    struct Case
    {
        const char* name;
        bool paced;
        bool late;
    };
    for (const auto& c : { Case { "paced", true, true }, Case { "as fast as it goes", false, false } })
    {
        SCOPED_TRACE (c.name);
        host::BlockOptions options;
        options.maxBlock = 64;
        options.realTimePace = c.paced;
        options.totalFrames = 64 * 20;
        int nobody = 0;
        host::BlockLoop<int> loop ({ &nobody }, options);
        int index = 0;
        loop.start (48000,
                    [&] (const std::vector<int*>&, int, std::int64_t)
                    {
                        if (index++ == 3)
                            std::this_thread::sleep_for (std::chrono::milliseconds (20));
                    });
        ASSERT_TRUE (
            aax::waitUntil ([&] { return loop.finished(); }, 60000)); // generous: a busy machine is slow, not wrong
        loop.stop();
        EXPECT_EQ (loop.blocksBegun(), 20);
        if (c.late)
            EXPECT_GE (loop.lateBlocks(), 1);
        else
            EXPECT_EQ (loop.lateBlocks(), 0);
    }
}
