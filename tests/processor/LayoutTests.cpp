#include <gtest/gtest.h>

#include "PluginHost.h"
#include "PluginProcessor.h"
#include "RegionFixture.h"

using namespace kestrune::host;
using Set = juce::AudioChannelSet;

namespace
{
struct LayoutCase
{
    const char* name;
    Set input; // disabled(): no input
    Set output; // disabled(): no output
    bool accepted;
};

// Always puts one bus on each side, so "no input" is a bus that is present but disabled. A layout
// without any output bus has to be built by hand, as the first test does at its end.
juce::AudioProcessor::BusesLayout layoutOf (const LayoutCase& c)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (c.input);
    layout.outputBuses.add (c.output);
    return layout;
}
}

using Layouts = kestrune::test::RegionTest;

// Two sets that are each accepted alone are still refused when they differ: stereo in with mono
// out fails, although both appear in accepted rows. The one accepted mismatch is a disabled input.
TEST_F (Layouts, OnlyMatchingMainBusesOfTheElevenSetsAreAccepted)
{
    const Set none = Set::disabled();
    const LayoutCase cases[] = {
        { "no input, stereo out", none, Set::stereo(), true },
        { "stereo in, stereo out", Set::stereo(), Set::stereo(), true },
        { "mono in, mono out", Set::mono(), Set::mono(), true },
        { "stereo in, mono out", Set::stereo(), Set::mono(), false },
        { "mono in, stereo out", Set::mono(), Set::stereo(), false },
        { "5.1 in, 5.1 out", Set::create5point1(), Set::create5point1(), true },
        { "no input, 7.1.4 out", none, Set::create7point1point4(), true },
        { "quad", Set::quadraphonic(), Set::quadraphonic(), true },
        { "5.0", Set::create5point0(), Set::create5point0(), true },
        { "5.1.2", Set::create5point1point2(), Set::create5point1point2(), true },
        { "5.1.4", Set::create5point1point4(), Set::create5point1point4(), true },
        { "7.0", Set::create7point0(), Set::create7point0(), true },
        { "7.1", Set::create7point1(), Set::create7point1(), true },
        { "7.1.2", Set::create7point1point2(), Set::create7point1point2(), true },
        { "eight discrete channels", none, Set::discreteChannels (8), false },
        { "7.1 SDDS", none, Set::create7point1SDDS(), false },
        { "7.0 SDDS", none, Set::create7point0SDDS(), false },
        { "LCR", none, Set::createLCR(), false },
        { "6.1", none, Set::create6point1(), false },
        { "7.1.6", none, Set::create7point1point6(), false },
        { "first-order ambisonics", none, Set::ambisonic (1), false },
        { "disabled output, stereo in", Set::stereo(), none, false },
        { "disabled output, no input", none, none, false },
    };

    // createPluginFilter() returns a raw pointer that the caller owns. The query leaves the
    // current layout as it is, so one processor can answer for all rows.
    auto plugin = std::unique_ptr<juce::AudioProcessor> (createPluginFilter());
    for (const auto& c : cases)
        EXPECT_EQ (plugin->checkBusesLayoutSupported (layoutOf (c)), c.accepted) << c.name;

    // The output list is empty here, unlike the table's disabled rows, where it holds one bus with
    // no channels.
    juce::AudioProcessor::BusesLayout noOutputBus;
    noOutputBus.inputBuses.add (Set::stereo());
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (noOutputBus)) << "a missing main output";
}

TEST_F (Layouts, DescriptionNamesTheMainOutput)
{
    PluginInstance instance;
    auto& plugin = instance.as<KestruneMonitorAudioProcessor>();
    EXPECT_EQ (plugin.layoutDescription(), "Stereo");
    ASSERT_TRUE (instance.applyLayout (Set::create7point1point4()));
    EXPECT_EQ (plugin.layoutDescription(), Set::create7point1point4().getDescription());
    EXPECT_FALSE (instance.applyLayout (Set::create7point1SDDS())) << "the framework must not apply a refused layout";
    // 7 + 1 + 4 = 12 channels: the layout applied before the refused one is still in force.
    EXPECT_EQ (plugin.getTotalNumOutputChannels(), 12);
}
