// The main job end to end: the companion stand-in plays the numbered pattern,
// the plug-in runs on the host stand-in's audio thread, and what the track
// receives is checked frame by frame.
#include <gtest/gtest.h>

#include <thread>

#include "Player.h"
#include "PluginHost.h"
#include "PluginProcessor.h"
#include "RegionFixture.h"
#include "TestPattern.h"

using namespace kestrune;
using namespace kestrune::companion;
using namespace kestrune::host;

namespace
{
    struct TrackCheck
    {
        std::uint64_t frames = 0, silent = 0, played = 0, wrong = 0, gaps = 0;
    };

    // Every frame is either silent on every channel or the next pattern frame
    // on every channel; the companion never skips frames, so no gaps either.
    TrackCheck checkTrack (const std::vector<std::vector<float>>& track)
    {
        TrackCheck check;
        std::optional<std::uint64_t> previous;
        for (std::size_t j = 0; j < track[0].size(); ++j)
        {
            ++check.frames;
            bool allSilent = true;
            for (const auto& channel : track)
                allSilent = allSilent && channel[j] == 0.0f;
            if (allSilent)
            {
                ++check.silent;
                continue;
            }
            ++check.played;
            const auto code = decodePattern (track[0][j]);
            if (! code)
            {
                ++check.wrong;
                continue;
            }
            if (previous && code->frame != (*previous + 1) % patternPeriod)
                ++check.gaps;
            previous = code->frame;
            for (std::size_t k = 0; k < track.size(); ++k)
                if (track[k][j] != patternSample (code->frame, (std::uint32_t) k))
                    ++check.wrong;
        }
        return check;
    }
}

struct Playback
{
    const char* name;
    const char* layout;
    bool varyBlocks; // changing lengths, empty blocks, and one longer than prepared
};

class EndToEnd : public kestrune::test::RegionTest, public ::testing::WithParamInterface<Playback> {};

TEST_P (EndToEnd, TheTrackCarriesThePatternSampleExactAndCountsEveryGap)
{
    PluginInstance instance;
    ASSERT_TRUE (instance.applyLayout (layoutNamed (GetParam().layout)));
    instance.prepare (48000, 256);
    auto& plugin = instance.as<KestruneMonitorAudioProcessor>();
    ASSERT_TRUE (plugin.isMonitorActive());

    const std::int64_t frames = 48000 * 2;
    AudioThread audio ({ &instance }, { 256, GetParam().varyBlocks, true, frames, frames });
    audio.start();

    // The companion starts late and pauses once: both must show as counted silence.
    std::atomic<bool> stop { false };
    std::thread companion ([&] {
        RegionWriter writer;
        ASSERT_TRUE (writer.open());
        auto pattern = makePatternSource();
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        play (writer, *pattern, { 0.7, 1024, true, true }, stop);
        std::this_thread::sleep_for (std::chrono::milliseconds (250));
        play (writer, *pattern, { 0.0, 1024, true, true }, stop);
    });

    pumpMessagesUntil ([&] { return audio.finished(); }, 10000);
    audio.stop();
    stop = true;
    companion.join();

    const auto& track = audio.captured();
    ASSERT_EQ (track.size(), (std::size_t) plugin.getTotalNumOutputChannels());
    const auto check = checkTrack (track);
    EXPECT_EQ (check.frames, (std::uint64_t) frames);
    EXPECT_EQ (check.wrong, 0u);
    EXPECT_EQ (check.gaps, 0u);
    EXPECT_GT (check.played, (std::uint64_t) frames / 2);
    EXPECT_GT (check.silent, 48000u / 10) << "the late start and the pause must show";
    EXPECT_EQ ((std::uint64_t) plugin.underruns(), check.silent) << "every silent frame is counted, nothing else";
}

INSTANTIATE_TEST_SUITE_P (Layouts, EndToEnd,
                          ::testing::Values (Playback { "Stereo", "stereo", false }, Playback { "SevenOneFour", "7.1.4", false },
                                             Playback { "StereoVaryingBlocks", "stereo", true }),
                          [] (const auto& info) { return std::string (info.param.name); });

using SeveralInstances = kestrune::test::RegionTest;

TEST_F (SeveralInstances, WhenTheServingOneIsDestroyedTheOtherPlaysOn)
{
    auto serving = std::make_unique<PluginInstance>();
    PluginInstance standing;
    for (auto* instance : { serving.get(), &standing })
        instance->prepare (48000, 128);
    ASSERT_TRUE (standing.as<KestruneMonitorAudioProcessor>().alreadyInstantiated());

    AudioThread audio ({ serving.get(), &standing }, { 128, false, true, 0, 0 });
    audio.start();
    kestrune::test::RegionView view;
    pumpMessagesUntil ([&] { return audio.framesPlayed() > 4800; }, 30000); // generous: a busy machine is slow, not wrong
    const auto countedBefore = view.header().underrunCount.load();

    audio.removeInstance (serving.get());
    serving.reset();
    auto& plugin = standing.as<KestruneMonitorAudioProcessor>();
    EXPECT_TRUE (pumpMessagesUntil ([&] { return plugin.isMonitorActive(); }, 30000));
    // The claim reset the count; the survivor's blocks now count it up again.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return plugin.underruns() > 1000; }, 30000));
    audio.stop();
    EXPECT_GT (countedBefore, 4000u) << "the first instance was serving before it went";
}
