// The reading rule, case by case, against a ring whose every sample is distinct.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "MonitorShmHost.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::test;

namespace
{
// Ring samples are all positive and silence is 0, so this value can only mean that nothing was
// written.
constexpr float untouched = -7.0f;

// One row sets the header fields and the arguments of a single pull, then gives the state expected
// after it.
struct PullCase
{
    const char* name;
    std::uint32_t channels; // header stride field
    std::uint32_t capacity; // header capacityFrames
    std::uint64_t readPos, writePos;
    int outputs, frames;
    int nullOutput; // index of a null channel pointer, or -1
    // expected
    std::uint32_t copied;
    // Frames asked for but not copied: with 100 buffered and a block of 256 it is 156. Calls that
    // are rejected outright count none.
    std::uint32_t underruns;
    std::uint64_t readPosAfter;
    // False where the call must return before it stamps the heartbeat.
    bool heartbeat;
};

// 2^32 is a multiple of 8192, so the first frame lies in slot 8190, the second in 8191 and the
// third back in slot 0.
constexpr std::uint64_t big = (1ull << 32) + 8190; // wraps inside a block, above 2^32

// Up to a full ring of frames may be waiting. At 8192 ahead the pull still copies; at 8193 the
// oldest frame is already overwritten, so it copies nothing and moves readPos up to writePos.
const PullCase cases[] = {
    { "empty ring", 2, 8192, 500, 500, 2, 256, -1, 0, 256, 500, true },
    { "100 buffered, block 256", 2, 8192, 0, 100, 2, 256, -1, 100, 156, 100, true },
    { "exactly a ring ahead", 2, 8192, 0, 8192, 2, 512, -1, 512, 0, 512, true },
    { "a ring and one ahead", 2, 8192, 0, 8193, 2, 512, -1, 0, 512, 8193, true },
    { "writer behind reader", 2, 8192, 9000, 10, 2, 64, -1, 0, 64, 9000, true },
    { "wrap inside the block", 2, 8192, 8100, 8400, 2, 256, -1, 256, 0, 8356, true },
    { "above 2^32 with a wrap", 6, 8192, big, big + 64, 6, 64, -1, 64, 0, big + 64, true },
    { "near 2^64", 2, 8192, ~0ull - 40, ~0ull - 8, 2, 16, -1, 16, 0, ~0ull - 24, true },
    { "more outputs than stride", 2, 8192, 0, 50, 4, 32, -1, 32, 0, 32, true },
    { "fewer outputs than stride", 4, 8192, 0, 50, 2, 32, -1, 32, 0, 32, true },
    { "null output skipped", 3, 8192, 0, 50, 3, 32, 1, 32, 0, 32, true },
    { "capacity above the ring", 2, 10000, 8180, 8200, 2, 20, -1, 20, 0, 8200, true },
    { "capacity one", 1, 1, 7, 8, 1, 4, -1, 1, 3, 8, true },
    { "stride above sixteen", 20, 8192, 0, 10, 16, 10, -1, 10, 0, 10, true },
    { "channels zero", 0, 8192, 0, 10, 2, 10, -1, 0, 0, 0, false },
    { "capacity zero", 2, 0, 0, 10, 2, 10, -1, 0, 0, 0, false },
    { "no frames", 2, 8192, 0, 10, 2, 0, -1, 0, 0, 0, false },
    { "no outputs", 2, 8192, 0, 10, 0, 10, -1, 0, 0, 0, false },
};

// The largest index gives 65536, and every multiple of 0.5 up to there is exact in a float, so
// samples can be compared with plain equality.
float ringValue (std::size_t index) { return (float) (index + 1) * 0.5f; }
}

class ReadingRule : public RegionTest, public ::testing::WithParamInterface<PullCase>
{
};

TEST_P (ReadingRule, CopiesCountsAndAdvancesAsTheRuleSays)
{
    const auto& c = GetParam();
    MonitorShmHost link;
    // Opening claims the region and resets it, so the ring and header values below must be written
    // afterwards.
    ASSERT_TRUE (link.open());
    RegionView view;
    auto& h = view.header();

    float* ring = view.ring();
    for (std::size_t i = 0; i < (std::size_t) ringFrames * maxChannels; ++i)
        ring[i] = ringValue (i);
    h.channels = c.channels;
    h.capacityFrames = c.capacity;
    h.readPos = c.readPos;
    h.writePos = c.writePos;
    // Starting at 1000 shows that the pull adds to the count and does not overwrite it.
    h.underrunCount = 1000;
    // A marker no real stamp will equal, so any change means the heartbeat was touched.
    h.hostHeartbeatNs = 1;

    // Four extra frames per channel catch a write past the end of the block.
    std::vector<std::vector<float>> buffers ((std::size_t) std::max (c.outputs, 1),
                                             std::vector<float> ((std::size_t) c.frames + 4, untouched));
    std::vector<float*> outs;
    for (int k = 0; k < c.outputs; ++k)
        outs.push_back (k == c.nullOutput ? nullptr : buffers[(std::size_t) k].data());

    link.pullPlanar (outs.data(), c.outputs, c.frames);

    EXPECT_EQ (h.readPos.load(), c.readPosAfter);
    EXPECT_EQ (h.underrunCount.load(), 1000u + c.underruns);
    EXPECT_EQ (h.hostHeartbeatNs.load() != 1, c.heartbeat);

    // The limits the pull must apply to header values: a capacity of 10000 counts as 8192 slots,
    // and a stride of 20 as 16.
    const std::uint64_t slots = std::min (c.capacity, ringFrames);
    const std::uint32_t stride = std::min (c.channels, maxChannels);
    const std::uint64_t start = c.readPosAfter - c.copied;
    for (int k = 0; k < c.outputs; ++k)
    {
        // The buffer exists but its pointer was never passed on. The other channels must still get
        // their own samples, not ones shifted by the gap.
        if (k == c.nullOutput)
        {
            EXPECT_EQ (buffers[(std::size_t) k][0], untouched);
            continue;
        }
        for (int j = 0; j < c.frames + 4; ++j)
        {
            const float got = buffers[(std::size_t) k][(std::size_t) j];
            // Frames beyond those copied stay as they were: the pull does not silence a shortfall,
            // so that is left to the caller.
            float want = untouched;
            if ((std::uint32_t) j < c.copied)
                want = (std::uint32_t) k < stride
                           ? ringValue ((std::size_t) ((start + (std::uint64_t) j) % slots) * stride + (std::size_t) k)
                           : 0.0f;
            ASSERT_EQ (got, want) << "channel " << k << " frame " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, ReadingRule, ::testing::ValuesIn (cases),
                          [] (const auto& instance)
                          {
                              // GoogleTest accepts only letters, digits and underscores here and
                              // needs the names to differ, so two rows must not become equal once
                              // their other characters are replaced.
                              std::string name = instance.param.name;
                              for (auto& ch : name)
                                  if (! std::isalnum ((unsigned char) ch))
                                      ch = '_';
                              return name;
                          });

using PullGuards = RegionTest;

TEST_F (PullGuards, NullPointerArrayAndStandbyDoNothing)
{
    MonitorShmHost serving, watching;
    ASSERT_TRUE (serving.open());
    ASSERT_TRUE (watching.open());
    RegionView view;
    // With 100 frames waiting, a pull that wrongly went ahead would move readPos.
    view.header().writePos = 100;
    const auto before = view.header().hostHeartbeatNs.load();

    serving.pullPlanar (nullptr, 2, 64);
    float left[8] = {}, right[8] = {};
    float* outs[] = { left, right };
    watching.pullPlanar (outs, 2, 8);
    // Eight channels would be a valid change for a serving link; from a standby one the header
    // must keep its 2.
    watching.setHostConfig (1, 1, 8);

    EXPECT_EQ (view.header().readPos.load(), 0u);
    EXPECT_EQ (view.header().underrunCount.load(), 0u);
    EXPECT_EQ (view.header().hostHeartbeatNs.load(), before);
    EXPECT_EQ (view.header().channels.load(), 2u);
    EXPECT_EQ (view.header().hostSampleRate.load(), 0u);
}
