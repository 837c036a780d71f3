#pragma once
// What a track recorded from the numbered pattern must look like, and the
// companion that feeds it with gaps: shared by the playback tests of the
// direct processor path and of the AAX path.

#include <gtest/gtest.h>

#include "Player.h"
#include "RegionWriter.h"
#include "Sources.h"
#include "TestPattern.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>
#include <functional>

namespace kestrune::test
{

struct TrackCheck
{
    std::uint64_t frames = 0, silent = 0, played = 0, wrong = 0, gaps = 0;
};

// Every frame is either silent on every channel or the next pattern frame on
// every channel, track channel i carrying ring channel ringOfTrack[i]; the
// companion never skips frames, so no gaps either.
inline TrackCheck checkTrack (const std::vector<std::vector<float>>& track, const std::vector<int>& ringOfTrack)
{
    using namespace kestrune::companion;
    TrackCheck check;
    if (track.empty() || track.size() != ringOfTrack.size())
        return check;
    std::optional<std::uint64_t> previous;
    for (std::size_t j = 0; j < track[0].size(); ++j)
    {
        ++check.frames;
        bool allSilent = true;
        for (const auto& channel : track)
            allSilent = allSilent && std::equal_to<float>() (channel[j], 0.0f);
        if (allSilent)
        {
            ++check.silent;
            continue;
        }
        ++check.played;
        // Any channel tells the frame; the first is as good as another.
        const auto code = decodePattern (track[0][j]);
        if (! code)
        {
            ++check.wrong;
            continue;
        }
        if (previous && code->frame != (*previous + 1) % patternPeriod)
            ++check.gaps;
        previous = code->frame;
        for (std::size_t i = 0; i < track.size(); ++i)
            if (std::not_equal_to<float>() (track[i][j], patternSample (code->frame, (std::uint32_t) ringOfTrack[i])))
                ++check.wrong;
    }
    return check;
}

// The track in the ring's own channel order.
inline TrackCheck checkTrack (const std::vector<std::vector<float>>& track)
{
    std::vector<int> sameOrder (track.size());
    std::iota (sameOrder.begin(), sameOrder.end(), 0);
    return checkTrack (track, sameOrder);
}

// The companion starts late and pauses once: both must show as counted silence.
inline std::thread companionWithGaps (std::atomic<bool>& stop)
{
    using namespace kestrune::companion;
    return std::thread (
        [&stop]
        {
            RegionWriter writer;
            ASSERT_TRUE (writer.open());
            auto pattern = makePatternSource();
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            play (writer, *pattern, { 0.7, 1024, true, true }, stop);
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
            play (writer, *pattern, { 0.0, 1024, true, true }, stop);
        });
}

// The companion stand-in playing the pattern without a gap, paced by the
// fill level, from its making until it goes.
struct PatternCompanion
{
    std::atomic<bool> stop { false };
    std::thread thread { [this]
                         {
                             kestrune::companion::RegionWriter writer;
                             ASSERT_TRUE (writer.open());
                             auto pattern = kestrune::companion::makePatternSource();
                             kestrune::companion::play (writer, *pattern, { 0.0, 1024, true, true }, stop);
                         } };
    ~PatternCompanion()
    {
        stop = true;
        thread.join();
    }
};

} // namespace kestrune::test
