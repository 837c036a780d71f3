// Instances made through the module's registration as a host makes them:
// every component it offers, the stem formats it does not, the GUI object
// without a native view, and what the plug-in asked of the host.
#include "AaxTestSupport.h"

#include "aax/Playback.h"
#include "RegionFixture.h"
#include "aax/Names.h"

#include <algorithm>
#include <fstream>
#include <cstdio>
#include <functional>

using namespace kestrune;
using namespace kestrune::test;

using Components = RegionTest;

// Each pass of the loop makes one instance, runs it and destroys it before the next format is
// tried. That order matters: an instance made while another still holds the region would stand by
// and publish nothing, so the header would show the older one's channel count.
TEST_F (Components, EachOfTheElevenInstantiatesAndPublishesItsOwnChannelCount)
{
    const auto offered = aax::offeredStemFormats (aaxModule().registration().effects.at (0));
    // An assertion, so a wrong count ends the test before the loop. Offering another stem format
    // means changing this number and the test's name with it.
    ASSERT_EQ (offered.size(), 11u);

    for (const auto format : offered)
    {
        SCOPED_TRACE (aax::stemFormatName (format));
        auto instance = makeInstance (format, 44100, 256);
        ASSERT_NE (instance, nullptr);
        const int channels = aax::stemFormatChannels (format);
        EXPECT_EQ (instance->numInputs(), channels);
        EXPECT_EQ (instance->numOutputs(), channels);

        std::vector<void*> contexts;
        contexts.reserve (1);
        // The blocks are 100, 101, 102 and 103 frames long, none of them the 256 given as the
        // longest. A published block size of 103 therefore can only come from the last block
        // delivered, not from the setup or the first block.
        for (int block = 0; block < 4; ++block)
            aax::runCycle ({ instance.get() }, 100 + block, contexts);

        RegionView view;
        ASSERT_TRUE (view.isOpen());
        EXPECT_EQ (view.header().channels.load(), (std::uint32_t) channels);
        EXPECT_EQ (view.header().hostSampleRate.load(), 44100u);
        EXPECT_EQ (view.header().hostBlockSize.load(), 103u) << "the length of the block last delivered";
        // No companion writes here, so the ring stays empty and the sum is 406. The exact match
        // also needs the count to start at zero for each format's instance; a count carried over
        // from the pass before would fail here.
        EXPECT_EQ (view.header().underrunCount.load(), 100u + 101u + 102u + 103u)
            << "an empty ring: every frame counted";
        // Only the first 103 samples of each channel are checked, which is the length of the last
        // block. The three blocks before it are covered by the underrun count alone.
        for (int ch = 0; ch < channels; ++ch)
            EXPECT_TRUE (std::all_of (instance->output (ch), instance->output (ch) + 103,
                                      [] (float s) { return std::equal_to<float>() (s, 0.0f); }))
                << "inputs discarded, silence where the ring is empty (channel " << ch << ")";
    }
}

TEST_F (Components, AStemFormatThePluginDoesNotOfferIsRefusedAsTheScanSays)
{
    const auto offered = aax::offeredStemFormats (aaxModule().registration().effects.at (0));
    int refused = 0;
    for (const auto& known : aax::knownStemFormats())
    {
        // What the plug-in offers is skipped, so the rest of the loop sees only formats that the
        // host side knows and the registration lacks.
        if (std::find (offered.begin(), offered.end(), known.format) != offered.end())
            continue;
        SCOPED_TRACE (known.name);
        aax::InstanceSetup setup;
        setup.stemFormat = known.format;
        std::string error;
        // Instance::create is called directly because the test needs the error text as well as the
        // null result.
        EXPECT_EQ (aax::Instance::create (aaxModule(), setup, error), nullptr);
        EXPECT_NE (error.find ("no component"), std::string::npos) << error;
        ++refused;
    }
    // Guards against an empty pass: if each known format were offered, the loop would check
    // nothing and still succeed.
    EXPECT_GT (refused, 0);
    // Compared with zero and not with an earlier count, so an object left alive by a previous test
    // in the same process would fail here too.
    EXPECT_EQ (aaxModule().liveObjects(), 0) << "a refused stem format makes no object";
}

using Gui = RegionTest;

// Checks the size, then that closing gives back the references opening took. The second opening is
// left open on purpose of the flow: the instance is destroyed at the end of the test with its GUI
// still there.
TEST_F (Gui, TheViewSizeAHostSizesTheWindowByIsTheFixedPanelWithoutANativeView)
{
    auto instance = makeInstance (AAX_eStemFormat_Stereo);
    ASSERT_NE (instance, nullptr);
    // Taken before the first opening, as the baseline the count must return to after closeGui.
    const auto before = instance->controller().references();
    std::string error;
    const auto size = instance->openGui (error);
    ASSERT_TRUE (size.has_value()) << error;
    EXPECT_EQ (size->width, 560.0f);
    EXPECT_EQ (size->height, 220.0f);
    // The GUI holds the effect parameters through its controller until it goes.
    instance->closeGui();
    EXPECT_EQ (instance->controller().references(), before);
    // And once more: a host opens and closes the window at will.
    ASSERT_TRUE (instance->openGui (error).has_value()) << error;
}

// What a user without JUCE's source cache reads when the channel-order
// tests cannot find their table: the cause, not a size mismatch after it.
TEST (ChannelOrderTable, ItsFailuresSayTheirCause)
{
    const auto missing = ::testing::TempDir() + "kestrune-no-such-client.cpp";
    const auto empty = ::testing::TempDir() + "kestrune-client-without-table.cpp";
    // The stream is a temporary, so it is closed and its text written out at the end of this
    // statement, before the table is looked for. The other path is only named and no file is made
    // for it.
    std::ofstream (empty) << "// no table here\n";
    const struct
    {
        const char* name;
        std::string source;
        const char* says;
    } cases[] {
        { "no file", missing, "cannot read JUCE's AAX client source" },
        { "no table", empty, "no aaxChannelOrder table in" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::string error;
        // The stem format and channel set are a valid pair, the same one that succeeds below, so
        // the source file is the only thing left that can make the result empty.
        EXPECT_TRUE (
            ringChannelOfTrack (AAX_eStemFormat_5_1, juce::AudioChannelSet::create5point1(), error, c.source).empty());
        EXPECT_NE (error.find (c.says), std::string::npos) << error;
        EXPECT_NE (error.find (c.source), std::string::npos) << error;
    }
    std::string error;
    // Without a source argument the default one is read, so this needs JUCE's client source on the
    // machine. The 5.1 layout must give six entries, one per track channel.
    EXPECT_EQ (ringChannelOfTrack (AAX_eStemFormat_5_1, juce::AudioChannelSet::create5point1(), error).size(), 6u)
        << error;
}

// A temporary-data block holds one element per frame of the longest block
// the host delivers; private data is the size the component gave.
TEST (ContextBlocks, TemporaryDataHoldsOneElementPerFrameOfTheLongestBlock)
{
    const struct
    {
        aax::FieldKind kind;
        std::uint32_t size;
        int maxBlock;
        std::size_t bytes;
    } cases[] {
        { aax::FieldKind::temporaryData, 4, 512, 2048 }, { aax::FieldKind::temporaryData, 24, 1024, 24576 },
        { aax::FieldKind::temporaryData, 8, 0, 8 }, // no block length given: one frame, never none
        { aax::FieldKind::privateData, 24, 1024, 24 },   { aax::FieldKind::privateData, 0, 512, 0 },
    };
    // Temporary data multiplies: 4 bytes by 512 frames is 2048, and 24 by 1024 is 24576. Private
    // data ignores the block length, so 24 bytes stay 24 and a size of zero stays zero.
    for (const auto& c : cases)
    {
        aax::RecordedField field;
        field.kind = c.kind;
        field.size = c.size;
        EXPECT_EQ (aax::contextBlockBytes (field, c.maxBlock), c.bytes)
            << aax::fieldKindName (c.kind) << " of " << c.size << " bytes, blocks up to " << c.maxBlock;
    }
}

using Controller = RegionTest;

TEST_F (Controller, ThePluginGetsItsAnswersAndGivesBackEveryReference)
{
    // Counted before the inner scope opens. The instance lives only inside that scope, so the same
    // count after it shows whether destruction released what creation added.
    const auto liveBefore = aaxModule().liveObjects();
    {
        auto instance = makeInstance (AAX_eStemFormat_7_1_4, 96000, 64);
        ASSERT_NE (instance, nullptr);
        EXPECT_EQ (instance->controller().latencyTold(), 0) << "the plug-in reports no latency";
        EXPECT_EQ (instance->parameterIds(), std::vector<std::string> { "MasterBypassID" });
        EXPECT_GT (aaxModule().liveObjects(), liveBefore);

        std::vector<void*> contexts;
        contexts.reserve (1);
        // One block has to run before the header is read; 64 frames is the full block length this
        // instance was made with.
        aax::runCycle ({ instance.get() }, 64, contexts);
        RegionView view;
        EXPECT_EQ (view.header().hostSampleRate.load(), 96000u) << "the rate the controller answered";

        // Queries the controller could not answer are printed for the reader and do not fail the
        // test, except for the two interface families checked below. With none recorded the loop
        // does nothing.
        for (const auto& query : instance->controller().unanswered())
        {
            std::printf ("  unanswered: %s\n", query.c_str());
            // The searched text stops at the V, so it matches whatever version number follows it.
            EXPECT_EQ (query.find ("IID_IAAXControllerV"), std::string::npos);
            EXPECT_EQ (query.find ("IID_IAAXTransportV"), std::string::npos) << "the host's transport answers";
        }
    }
    EXPECT_EQ (aaxModule().liveObjects(), liveBefore) << "every ACF object the instance made is gone";
}
