// The main job end to end: the companion stand-in plays the numbered pattern,
// the plug-in runs on the host stand-in's audio thread, and what the track
// receives is checked frame by frame.
#include <gtest/gtest.h>

#include <thread>

#include "Player.h"
#include "PluginHost.h"
#include "PluginProcessor.h"
#include "PatternTrack.h"
#include "RegionFixture.h"
#include "TestPattern.h"

using namespace kestrune;
using namespace kestrune::companion;
using namespace kestrune::host;
using kestrune::test::checkTrack;

namespace
{
}

// One run of the end-to-end test. `name` becomes the test's suffix, where GoogleTest takes no
// dots, hence "SevenOneFour" beside the layout "7.1.4".
struct Playback
{
    const char* name;
    const char* layout;
    bool varyBlocks; // changing lengths, empty blocks, and one longer than prepared
};

class EndToEnd : public kestrune::test::RegionTest, public ::testing::WithParamInterface<Playback>
{
};

TEST_P (EndToEnd, TheTrackCarriesThePatternSampleExactAndCountsEveryGap)
{
    PluginInstance instance;
    ASSERT_TRUE (instance.applyLayout (layoutNamed (GetParam().layout)));
    instance.prepare (48000, 256);
    auto& plugin = instance.as<KestruneMonitorAudioProcessor>();
    ASSERT_TRUE (plugin.isMonitorActive());

    // 96000 frames, two seconds at 48 kHz. Capturing as many as are played means the check covers
    // the whole run, start and pause included.
    const std::int64_t frames = 48000 * 2;
    AudioThreadOptions options;
    options.maxBlock = 256;
    options.varyBlocks = GetParam().varyBlocks;
    options.beyondMaximum = true;
    options.totalFrames = options.captureFrames = frames;
    AudioThread audio ({ &instance }, options);
    audio.start();

    // An atomic cannot be copied, so the companion works on this very variable; it must outlive
    // the join below.
    std::atomic<bool> stop { false };
    auto companion = kestrune::test::companionWithGaps (stop);

    pumpMessagesUntil ([&] { return audio.finished(); }, 10000);
    // The audio thread stops first, so the captured track no longer changes when it is read.
    audio.stop();
    stop = true;
    companion.join();

    const auto& track = audio.captured();
    ASSERT_EQ (track.size(), (std::size_t) plugin.getTotalNumOutputChannels());
    const auto check = checkTrack (track);
    EXPECT_EQ (check.frames, (std::uint64_t) frames);
    EXPECT_EQ (check.wrong, 0u);
    EXPECT_EQ (check.gaps, 0u);
    // More than 48000 of the 96000 frames must carry the pattern, and more than 4800 (100 ms) must
    // be silent, so neither an all-silent nor a gapless run passes.
    EXPECT_GT (check.played, (std::uint64_t) frames / 2);
    EXPECT_GT (check.silent, 48000u / 10) << "the late start and the pause must show";
    EXPECT_EQ ((std::uint64_t) plugin.underruns(), check.silent) << "every silent frame is counted, nothing else";
}

INSTANTIATE_TEST_SUITE_P (Layouts, EndToEnd,
                          ::testing::Values (Playback { "Stereo", "stereo", false },
                                             Playback { "SevenOneFour", "7.1.4", false },
                                             Playback { "StereoVaryingBlocks", "stereo", true }),
                          [] (const auto& instance) { return std::string (instance.param.name); });

using SeveralInstances = kestrune::test::RegionTest;

// Creation order decides the roles: the first instance claims the region and the second stands by.
TEST_F (SeveralInstances, WhenTheServingOneIsDestroyedTheOtherPlaysOn)
{
    auto serving = std::make_unique<PluginInstance>();
    PluginInstance standing;
    for (auto* instance : { serving.get(), &standing })
        instance->prepare (48000, 128);
    ASSERT_TRUE (standing.as<KestruneMonitorAudioProcessor>().alreadyInstantiated());

    AudioThreadOptions options;
    options.maxBlock = 128;
    AudioThread audio ({ serving.get(), &standing }, options);
    audio.start();
    kestrune::test::RegionView view;
    // 4800 frames are 100 ms at 48 kHz. No companion runs in this test, so the serving instance
    // counts them as underruns.
    pumpMessagesUntil ([&] { return audio.framesPlayed() > 4800; },
                       30000); // generous: a busy machine is slow, not wrong
    // Read before the first instance goes, because the take-over resets the count.
    const auto countedBefore = view.header().underrunCount.load();

    // The audio thread must let go of the instance before it is destroyed, or it would go on
    // calling a dead object.
    audio.removeInstance (serving.get());
    serving.reset();
    auto& plugin = standing.as<KestruneMonitorAudioProcessor>();
    EXPECT_TRUE (pumpMessagesUntil ([&] { return plugin.isMonitorActive(); }, 30000));
    // The claim reset the count; the survivor's blocks now count it up again.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return plugin.underruns() > 1000; }, 30000));
    audio.stop();
    // The bar is 800 frames below the 4800 waited for, a margin of just over six blocks of 128.
    EXPECT_GT (countedBefore, 4000u) << "the first instance was serving before it went";
}
