// Instances made and destroyed through the AAX layer, many times over: what a
// session does when a user inserts and removes the plug-in. Nothing may stay
// behind: no descriptor, no mapping, no thread, no ACF object, and (in the
// sanitized stage) no memory, which LeakSanitizer checks at exit.
#include "AaxTestSupport.h"

#include "aax/Playback.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::test;

using Cycles = RegionTest;

TEST_F (Cycles, AThousandInstancesCreatedAndDestroyedLeaveNothingBehind)
{
    std::vector<void*> contexts;
    contexts.reserve (1);
    auto cycle = [&] (AAX_EStemFormat format) {
        auto instance = makeInstance (format, 48000, 128);
        ASSERT_NE (instance, nullptr);
        aax::runCycle ({ instance.get() }, 128, contexts);
        ASSERT_EQ (instance->setMasterBypass (true), AAX_SUCCESS);
        aax::runCycle ({ instance.get() }, 64, contexts);
    };
    // The first instance starts what lives as long as the module (JUCE's timer thread).
    cycle (AAX_eStemFormat_Stereo);
    const int descriptors = openDescriptors(), mappings = regionMappings(), threadCount = threads();
    const auto liveObjects = aaxModule().liveObjects();

    const AAX_EStemFormat formats[] = { AAX_eStemFormat_Stereo, AAX_eStemFormat_Mono, AAX_eStemFormat_7_1_4, AAX_eStemFormat_5_1 };
    for (int i = 0; i < 1000; ++i)
    {
        cycle (formats[i % 4]);
        if (HasFatalFailure())
            return;
    }

    EXPECT_EQ (openDescriptors(), descriptors);
    EXPECT_EQ (regionMappings(), mappings);
    EXPECT_EQ (mappings, 0) << "no instance is left holding the region";
    // At most: the first cycle's timer thread may still be listed in the baseline.
    EXPECT_LE (threadsOnceAtMost (threadCount), threadCount);
    EXPECT_EQ (aaxModule().liveObjects(), liveObjects);
}
