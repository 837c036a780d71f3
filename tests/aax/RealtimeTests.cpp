// The native process procedure, JUCE's AAX client and all, under the
// real-time guard: after the first blocks no allocation and no system call
// but the clock. The one lock is the framework's: JUCE's AAX client takes the
// processor's callback lock in every process call, as its other clients do;
// our own code takes none.
#include "AaxTestSupport.h"

#include "aax/Playback.h"
#include "aax/Names.h"
#include "RealtimeGuard.h"
#include "RegionFixture.h"

#include <cstdio>

using namespace kestrune;
using namespace kestrune::test;

using AaxRealtime = RegionTest;

TEST_F (AaxRealtime, TheProcessProcedureAllocatesNothingAndMakesNoCallButTheClock)
{
    struct Case
    {
        AAX_EStemFormat format;
        int maxBlock;
        int instances;
    };
    const Case cases[] = { { AAX_eStemFormat_Stereo, 512, 1 },
                           { AAX_eStemFormat_7_1_4, 64, 1 },
                           { AAX_eStemFormat_Stereo, 256, 2 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (aax::stemFormatChannels (c.format)) + " channels, " + std::to_string (c.instances)
                      + " instance(s)");
        removeRegionPath();
        std::vector<std::unique_ptr<aax::Instance>> owned;
        std::vector<aax::Instance*> instances;
        for (int i = 0; i < c.instances; ++i)
        {
            owned.push_back (makeInstance (c.format, 48000, c.maxBlock));
            ASSERT_NE (owned.back(), nullptr);
            instances.push_back (owned.back().get());
        }
        // A packet waiting, so the guarded cycles deliver one too.
        ASSERT_EQ (instances.front()->setMasterBypass (false), AAX_SUCCESS);

        RegionView view;
        ASSERT_TRUE (view.isOpen());
        std::vector<void*> contexts;
        contexts.reserve (instances.size());
        constexpr int cycles = 300;
        auto blocks = [&]
        {
            for (int i = 0; i < cycles; ++i)
            {
                // Frames in the ring now and then, more than a ring ahead sometimes.
                view.header().writePos = view.header().readPos + (i % 4 == 0 ? 9000 : 300);
                aax::runCycle (instances, 1 + (i * 67) % c.maxBlock, contexts);
            }
        };
        const auto report = checkAudioPath (blocks, blocks);
        if (report.heapAndLocksWatched)
        {
            EXPECT_EQ (report.allocations, 0);
            // Nothing of ours locks: every lock counted is JUCE's callback lock,
            // one per instance and call.
            EXPECT_EQ (report.locks, (long) cycles * c.instances);
        }
        if (report.syscallsWatched)
        {
            EXPECT_EQ (report.syscalls, 0) << "first system call: " << report.firstSyscall;
        }
        std::printf ("  %d ch, %d instance(s): %ld allocations, %ld locks (the framework's callback lock) in %d calls, "
                     "%ld system calls\n",
                     aax::stemFormatChannels (c.format), c.instances, report.allocations, report.locks, cycles,
                     report.syscalls);
        EXPECT_GT (view.header().readPos.load(), 0u) << "the blocks really played";
    }
}
