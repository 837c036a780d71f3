// pullPlanar on the audio thread's terms: no allocation, no lock, no system
// call but the clock, on every path through it (the vector kernels of several
// strides, a wrap, zero-filled extra outputs, a null output, underruns, a jump),
// through the audio path's own copy and each copy tier this machine has.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "MonitorShmHost.h"
#include "PlanarCopy.h"
#include "RealtimeGuard.h"
#include "RegionFixture.h"

namespace kestrune::test
{
namespace
{
struct Shape
{
    std::uint32_t channels;
    int outputs;
    int frames;
    std::uint64_t readPos;
    std::uint64_t ahead; // writePos - readPos
    bool nullOutput;
    std::uint64_t advance; // what readPos must move by
};

constexpr Shape shapes[] = {
    { 2, 2, 512, 0, ringFrames, false, 512 }, // stereo
    { 12, 12, 64, 3 * ringFrames - 20, ringFrames, false, 64 }, // 7.1.4 across the ring's end
    { 16, 16, 2048, 1ull << 33, 1000, false, 1000 }, // 16 channels, runs dry
    { 6, 8, 256, 77, 300, false, 256 }, // outputs beyond the stride
    { 4, 4, 128, 5, 1000, true, 128 }, // a null output
    { 2, 2, 256, 1000, ringFrames + 1, false, ringFrames + 1 }, // writer too far ahead
};

TEST_F (RegionTest, PullPlanarKeepsTheAudioThreadRules)
{
    MonitorShmHost link;
    ASSERT_TRUE (link.open());
    ASSERT_TRUE (link.isActive());
    MonitorShmHeader& h = *link.header();

    std::vector<float> storage (16 * 2048, 1.0f);
    float* pointers[16];
    for (int k = 0; k < 16; ++k)
        pointers[k] = storage.data() + k * 2048;

    std::vector<PlanarCopy> tiers;
    for (const CopyTier tier : copyTiers)
        if (const PlanarCopy copy = planarCopyOf (tier))
            tiers.push_back (copy);

    int wrongAdvances = 0;
    const auto runAll = [&]
    {
        for (const Shape& s : shapes)
        {
            h.channels.store (s.channels);
            h.readPos.store (s.readPos);
            h.writePos.store (s.readPos + s.ahead);
            float* saved = pointers[1];
            if (s.nullOutput)
                pointers[1] = nullptr;
            link.pullPlanar (pointers, s.outputs, s.frames);
            wrongAdvances += h.readPos.load() - s.readPos != s.advance;
            for (const PlanarCopy copy : tiers)
            {
                h.readPos.store (s.readPos);
                h.writePos.store (s.readPos + s.ahead);
                link.pullPlanar (pointers, s.outputs, s.frames, copy);
                wrongAdvances += h.readPos.load() - s.readPos != s.advance;
            }
            pointers[1] = saved;
        }
    };

    const auto report = checkAudioPath (runAll, runAll);

    EXPECT_EQ (report.allocations, 0);
    EXPECT_EQ (report.locks, 0);
    if (report.syscallsWatched)
    {
        EXPECT_EQ (report.syscalls, 0) << "first forbidden system call: " << report.firstSyscall;
    }
    // Both passes did their work: each shape read what its header allowed.
    EXPECT_EQ (wrongAdvances, 0);
}
}
} // namespace kestrune::test
