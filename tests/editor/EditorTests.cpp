// The panel's logic on live processors: the detail line, the display state
// and the editor's life on a processor that keeps running.
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "RegionFixture.h"
#include "RegionWriter.h"
#include "Snapshot.h"

#include <gtest/gtest.h>

namespace
{
using kestrune::host::Arrangement;
using kestrune::host::StatusScene;
using kestrune::test::RegionTest;
using kestrune::test::RegionView;
using DisplayState = KestruneMonitorAudioProcessorEditor::DisplayState;

// Byte for byte: two spaces, U+00B7 in UTF-8, two spaces.
#define DOT "  \xC2\xB7  "

// Dereferences the editor pointer unchecked, so an editor must be open. A panel of another type
// makes the reference cast throw std::bad_cast, which fails the test. Take the reference again
// after each openEditor(), since closing ends the old panel's life.
KestruneMonitorAudioProcessorEditor& panelOf (const StatusScene& scene)
{
    return dynamic_cast<KestruneMonitorAudioProcessorEditor&> (*scene.editor());
}

// Unlike the panel, the processor outlives closeEditor(), so a reference taken once serves for as
// long as the scene exists.
KestruneMonitorAudioProcessor& processorOf (const StatusScene& scene)
{
    return dynamic_cast<KestruneMonitorAudioProcessor&> (*scene.processor());
}

TEST (DetailLine, JoinsThePiecesThatArePresent)
{
    struct Case
    {
        const char* layout;
        std::uint32_t rate;
        int channels;
        const char* expected;
    };
    // A rate or channel count of 0 and an empty layout each mean "absent", and a separator stands
    // only between two present pieces: "", 0 and 2 give "2 ch" with no leading dot. The rate is
    // divided by 1000 and kept to one decimal, so 47999 becomes 47.999 and then 48.0, where
    // cutting would give 47.9.
    const Case cases[] {
        { "Stereo", 44100, 2, "Stereo" DOT "44.1 kHz" DOT "2 ch" },
        { "Stereo", 48000, 2, "Stereo" DOT "48.0 kHz" DOT "2 ch" },
        { "7.1.4 Surround", 96000, 12, "7.1.4 Surround" DOT "96.0 kHz" DOT "12 ch" },
        { "Stereo", 47999, 2, "Stereo" DOT "48.0 kHz" DOT "2 ch" }, // rounded, not cut
        { "Mono", 11025, 1, "Mono" DOT "11.0 kHz" DOT "1 ch" },
        { "Stereo", 0, 2, "Stereo" DOT "2 ch" },
        { "Stereo", 48000, 0, "Stereo" DOT "48.0 kHz" },
        { "Stereo", 0, 0, "Stereo" },
        { "", 48000, 2, "48.0 kHz" DOT "2 ch" },
        { "", 0, 2, "2 ch" },
        { "", 0, 0, "" },
    };

    // toStdString() yields UTF-8, which is what lets the result be compared with the bytes in DOT.
    for (const auto& c : cases)
        EXPECT_EQ (kestrune::formatStatusDetail (c.layout, c.rate, c.channels).toStdString(), c.expected)
            << c.layout << " " << c.rate << " Hz " << c.channels << " ch";
}

class EditorOnProcessor : public RegionTest
{
};

// The line shows what the region's header holds, also when another instance
// published it, and only the layout when there is no region.
TEST_F (EditorOnProcessor, DetailLineReadsTheRegionHeader)
{
    struct Case
    {
        Arrangement arrangement;
        // When false, the header stays as the scene left it and the row's rate and channels go
        // unused.
        bool writeHeader;
        std::uint32_t rate;
        std::uint32_t channels;
        const char* expected;
    };
    // The inUse row uses 96000 and 12 because they differ from the prepared 48000 and 2: a line
    // built from the processor's own settings would fail. "Stereo" beside 6 or 12 channels shows
    // that the layout is not derived from the header's channel count.
    const Case cases[] {
        { Arrangement::waiting, true, 44100, 2, "Stereo" DOT "44.1 kHz" DOT "2 ch" },
        { Arrangement::waiting, true, 0, 6, "Stereo" DOT "6 ch" },
        { Arrangement::waiting, true, 96000, 0, "Stereo" DOT "96.0 kHz" },
        { Arrangement::inUse, true, 96000, 12, "Stereo" DOT "96.0 kHz" DOT "12 ch" },
        { Arrangement::connected, false, 0, 0, "Stereo" DOT "48.0 kHz" DOT "2 ch" }, // as prepared
        { Arrangement::notConnected, false, 0, 0, "Stereo" },
    };

    for (const auto& c : cases)
    {
        StatusScene scene (c.arrangement);
        ASSERT_TRUE (scene.problem().isEmpty()) << scene.problem();
        if (c.writeHeader)
        {
            RegionView view;
            ASSERT_TRUE (view.isOpen());
            // Stored after the scene is up, so these values replace whatever setup put there. No
            // message loop is pumped before statusDetail() is called, so it has to read the header
            // at that moment.
            view.header().hostSampleRate.store (c.rate);
            view.header().channels.store (c.channels);
        }
        EXPECT_EQ (panelOf (scene).statusDetail().toStdString(), c.expected)
            << kestrune::host::displayStateOf (c.arrangement);
    }
}

// Each row makes the rules below the expected one hold as well, so the order
// of the rules is what decides.
TEST_F (EditorOnProcessor, DisplayStateFollowsThePrecedence)
{
    enum class Companion
    {
        none,
        live,
        stale
    };
    struct Case
    {
        Arrangement arrangement;
        Companion companion;
        DisplayState expected;
    };
    // In the first row a live companion would also satisfy the connected rule, yet inUse must win.
    // In the third, the same companion lifts a waiting arrangement to connected, while a stale one
    // leaves it waiting.
    const Case cases[] {
        { Arrangement::inUse, Companion::live, DisplayState::inUse },
        { Arrangement::inUse, Companion::none, DisplayState::inUse },
        { Arrangement::waiting, Companion::live, DisplayState::connected },
        { Arrangement::waiting, Companion::stale, DisplayState::waiting },
        { Arrangement::waiting, Companion::none, DisplayState::waiting },
        { Arrangement::notConnected, Companion::none, DisplayState::notConnected },
    };

    for (const auto& c : cases)
    {
        StatusScene scene (c.arrangement);
        ASSERT_TRUE (scene.problem().isEmpty()) << scene.problem();

        // Declared outside the if so that it lives until the state has been read, and inside the
        // loop so that no companion carries over to the next row.
        kestrune::companion::RegionWriter companion;
        if (c.companion != Companion::none)
        {
            ASSERT_TRUE (companion.open (kestrune::MonitorShmHost::defaultPath(), false));
            companion.stamp();
        }
        if (c.companion == Companion::stale)
        {
            RegionView view;
            ASSERT_TRUE (view.isOpen());
            // Backdates the heartbeat by 3,000,000,000 ns, or 3 s, which must be old enough for
            // appIsLive() to turn false. It has to follow stamp(), so that the old time is the
            // last one written.
            view.header().appHeartbeatNs.store (kestrune::nowNs() - 3000000000ull);
        }

        const auto& processor = processorOf (scene);
        // Checks the row's premise first: without it, the inUse row could pass with no live
        // companion for it to outrank.
        EXPECT_EQ (processor.appIsLive(), c.companion == Companion::live);
        EXPECT_EQ (panelOf (scene).displayState(), c.expected)
            << "standby " << processor.alreadyInstantiated() << " active " << processor.isMonitorActive();
        EXPECT_EQ (panelOf (scene).currentState(), (int) c.expected) << "the code is the state's";
    }
}

TEST_F (EditorOnProcessor, OpensAndClosesRepeatedlyOnALiveProcessor)
{
    StatusScene scene (Arrangement::waiting);
    ASSERT_TRUE (scene.problem().isEmpty()) << scene.problem();
    // The scene starts with an editor open; closing it lets each round below begin with none.
    scene.closeEditor();
    auto& processor = processorOf (scene);

    for (int i = 0; i < 200; ++i)
    {
        auto* editor = scene.openEditor();
        ASSERT_NE (editor, nullptr);
        ASSERT_EQ (processor.getActiveEditor(), editor);
        ASSERT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 560, 220));
        ASSERT_FALSE (editor->isResizable());

        // A C-style cast is the one way to reach a private base from outside.
        const auto* timer = (const juce::Timer*) &panelOf (scene);
        ASSERT_TRUE (timer->isTimerRunning());
        // In milliseconds, so the panel refreshes eight times a second.
        ASSERT_EQ (timer->getTimerInterval(), 125);

        scene.closeEditor();
        ASSERT_EQ (processor.getActiveEditor(), nullptr);
    }

    // Timers left behind by deleted editors would fire into freed memory here.
    scene.pump (300);
    // Closing an editor must not stop the monitor, which belongs to the processor.
    EXPECT_TRUE (processor.isMonitorActive());
    ASSERT_NE (scene.openEditor(), nullptr);
    EXPECT_EQ (panelOf (scene).displayState(), DisplayState::waiting);
}

} // namespace
