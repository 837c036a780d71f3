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
    auto cycle = [&] (AAX_EStemFormat format)
    {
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

    const AAX_EStemFormat formats[] = { AAX_eStemFormat_Stereo, AAX_eStemFormat_Mono, AAX_eStemFormat_7_1_4,
                                        AAX_eStemFormat_5_1 };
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

// A host gives the GUI its view container before it shows it and takes it
// away before it uninitialises the GUI; the GUI then deletes JUCE's editor
// with the container, so the editor never outlives its processor whichever
// of the two the host releases first (the sanitized stage sees every access).
TEST_F (Cycles, TheGuiAndTheEffectParametersReleasedInEitherOrderLeaveNothingBehind)
{
    const auto liveObjects = aaxModule().liveObjects();
    for (const bool parametersFirst : { false, true, false, true })
    {
        SCOPED_TRACE (parametersFirst ? "effect parameters first" : "GUI first");
        auto instance = makeInstance (AAX_eStemFormat_Stereo, 48000, 128);
        ASSERT_NE (instance, nullptr);
        std::string error;
        const auto size = instance->openGui (error);
        ASSERT_TRUE (size.has_value()) << error;
        EXPECT_EQ (size->width, 560.0f);
        if (parametersFirst)
        {
            instance->releaseEffectParameters();
            EXPECT_GT (aaxModule().liveObjects(), liveObjects) << "the GUI still holds the effect parameters";
            instance->closeGui();
        }
        else
        {
            instance->closeGui();
            instance->releaseEffectParameters();
        }
        EXPECT_EQ (aaxModule().liveObjects(), liveObjects);
        EXPECT_EQ (aax::liveHostObjects(), 0) << "the view container went with the GUI";
        instance.reset();
    }
}
