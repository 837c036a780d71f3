// What an AAX host receives when it scans the bundle, recorded by the host
// stand-in from the description pass that mirrors JUCE's AAX layer.
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "PeerProcess.h"
#include "RegionFixture.h"
#include "Scan.h"
#include "aax/DescriptionPass.h"

using namespace kestrune;
using namespace kestrune::aax;
using namespace kestrune::host;
using namespace kestrune::test;

namespace
{
    PropertyValue fourCC (std::string_view text)
    {
        std::uint32_t code = 0;
        for (const char c : text.substr (0, 4))
            code = (code << 8) | (std::uint8_t) c;
        return (PropertyValue) code;
    }

    struct OfferedLayout
    {
        const char* name;
        juce::AudioChannelSet set;
        StemFormat stem;
        const char* native;
        const char* audioSuite;
    };

    // In the order the host must receive them.
    const std::vector<OfferedLayout>& offeredLayouts()
    {
        using Set = juce::AudioChannelSet;
        static const std::vector<OfferedLayout> layouts {
            { "mono",   Set::mono(),                 0x00000001, "jcbb", "jybb" },
            { "stereo", Set::stereo(),               0x00010002, "jccc", "jycc" },
            { "quad",   Set::quadraphonic(),         0x00040004, "jcff", "jyff" },
            { "5.0",    Set::create5point0(),        0x00050005, "jcgg", "jygg" },
            { "5.1",    Set::create5point1(),        0x00060006, "jchh", "jyhh" },
            { "7.0",    Set::create7point0(),        0x000B0007, "jckk", "jykk" },
            { "7.1",    Set::create7point1(),        0x000C0008, "jcll", "jyll" },
            { "7.1.2",  Set::create7point1point2(),  0x000D000A, "jcpp", "jypp" },
            { "5.1.2",  Set::create5point1point2(),  0x00160008, "jcuu", "jyuu" },
            { "5.1.4",  Set::create5point1point4(),  0x0018000A, "jcww", "jyww" },
            { "7.1.4",  Set::create7point1point4(),  0x001A000C, "jcyy", "jyyy" },
        };
        return layouts;
    }

    std::vector<std::pair<PropertyValue, PropertyValue>> expectedProperties (const OfferedLayout& layout)
    {
        return {
            { 11, fourCC ("Kstn") },
            { 12, fourCC ("Krvt") },
            { 60, 1 },
            { 51, (PropertyValue) layout.stem },
            { 52, (PropertyValue) layout.stem },
            { 151, 0 },
            { 13, fourCC (layout.native) },
            { 14, fourCC (layout.audioSuite) },
            { 304, 0 },
            { 351, 1 },
            { 309, 1 },
        };
    }

    std::vector<std::pair<PropertyValue, PropertyValue>> propertiesOf (const RecordingComponent& component)
    {
        std::vector<std::pair<PropertyValue, PropertyValue>> result;
        for (const auto& p : component.properties())
            result.emplace_back (p.id, p.value);
        return result;
    }

    class Scan : public RegionTest
    {
    protected:
        void SetUp() override
        {
            RegionTest::SetUp();
            scanned = scanRegistration();
            ASSERT_EQ (scanned->result, resultSuccess);
            ASSERT_EQ (scanned->collection.effects.size(), 1u);
        }

        const RecordingEffect& effect() const { return *scanned->collection.effects.front().descriptor; }

        std::unique_ptr<Registration> scanned;
    };
}

TEST_F (Scan, OffersElevenEqualLayoutsInOrderWithTheirIdsAndProperties)
{
    const auto& components = effect().components;
    ASSERT_EQ (components.size(), offeredLayouts().size());

    for (std::size_t i = 0; i < components.size(); ++i)
    {
        const auto& expected = offeredLayouts()[i];
        const auto& component = *components[i];
        SCOPED_TRACE (expected.name);

        EXPECT_EQ (propertiesOf (component), expectedProperties (expected));
        EXPECT_EQ (setForStemFormat (expected.stem), expected.set);
        EXPECT_EQ (stemChannels (expected.stem), (std::uint32_t) expected.set.size());

        EXPECT_EQ (component.processProcs, 1);
        EXPECT_TRUE (component.midiNodes.empty());
        EXPECT_EQ (component.sideChainInputs, 0);
        EXPECT_TRUE (component.auxOutputStems.empty());
        EXPECT_EQ (component.meterTaps, 0u);
    }
}

TEST_F (Scan, PluginIdsAreDistinctWithinAndAcrossNativeAndAudioSuite)
{
    std::set<PropertyValue> native, audioSuite, all;
    for (const auto* component : effect().components)
    {
        native.insert (component->property (Property::pluginIdNative).value_or (0));
        audioSuite.insert (component->property (Property::pluginIdAudioSuite).value_or (0));
    }
    all.insert (native.begin(), native.end());
    all.insert (audioSuite.begin(), audioSuite.end());

    const auto count = effect().components.size();
    EXPECT_EQ (count, 11u);
    EXPECT_EQ (native.size(), count);
    EXPECT_EQ (audioSuite.size(), count);
    EXPECT_EQ (all.size(), 2 * count);
}

TEST_F (Scan, LayoutsOutsideTheTableAreNotOffered)
{
    using Set = juce::AudioChannelSet;
    const std::vector<std::pair<const char*, Set>> refused {
        { "LCR", Set::createLCR() },           { "LCRS", Set::createLCRS() },
        { "6.0", Set::create6point0() },       { "6.1", Set::create6point1() },
        { "7.0 SDDS", Set::create7point0SDDS() }, { "7.1 SDDS", Set::create7point1SDDS() },
        { "7.0.2", Set::create7point0point2() }, { "5.0.2", Set::create5point0point2() },
        { "5.0.4", Set::create5point0point4() }, { "7.0.4", Set::create7point0point4() },
        { "7.0.6", Set::create7point0point6() }, { "7.1.6", Set::create7point1point6() },
        { "9.0.4", Set::create9point0point4() }, { "9.1.4", Set::create9point1point4() },
        { "9.0.6", Set::create9point0point6() }, { "9.1.6", Set::create9point1point6() },
        { "ambisonic 1", Set::ambisonic (1) }, { "ambisonic 2", Set::ambisonic (2) },
        { "ambisonic 3", Set::ambisonic (3) }, { "ambisonic 4", Set::ambisonic (4) },
        { "ambisonic 5", Set::ambisonic (5) }, { "ambisonic 6", Set::ambisonic (6) },
        { "ambisonic 7", Set::ambisonic (7) },
    };

    for (const auto& [name, set] : refused)
    {
        SCOPED_TRACE (name);
        const auto stem = stemFormatForSet (set);
        ASSERT_TRUE (stem.has_value());
        for (const auto* component : effect().components)
        {
            EXPECT_NE (component->property (Property::inputStemFormat), (PropertyValue) *stem);
            EXPECT_NE (component->property (Property::outputStemFormat), (PropertyValue) *stem);
        }
    }

    // No mixed pair and no component without an input.
    for (const auto* component : effect().components)
    {
        EXPECT_EQ (component->property (Property::inputStemFormat), component->property (Property::outputStemFormat));
        EXPECT_NE (component->property (Property::inputStemFormat), (PropertyValue) stemNone);
    }
}

TEST_F (Scan, NamesCategoryPackageAndCallOrder)
{
    const auto& collection = scanned->collection;
    EXPECT_EQ (collection.effects.front().identifier, "com.kestrune.monitor");
    EXPECT_EQ (effect().names, std::vector<std::string> { "Kestrune Monitor" });
    EXPECT_EQ (effect().categories, std::vector<std::uint32_t> { 0x00002000 });
    EXPECT_TRUE (effect().resources.empty());
    EXPECT_TRUE (effect().meters.empty());
    ASSERT_EQ (effect().procPtrs.size(), 2u);
    EXPECT_EQ (effect().procPtrs[0].first, ProcPtr::createEffectGui);
    EXPECT_EQ (effect().procPtrs[1].first, ProcPtr::createEffectParameters);

    EXPECT_EQ (collection.manufacturerName, "Kestrune");
    EXPECT_EQ (collection.packageNames, (std::vector<std::string> { "Kestrune Monitor", "Kestrune Monitor" }));
    EXPECT_EQ (collection.packageVersion, 0x00000103u);

    const std::vector<std::string> calls {
        "AcquireFeatureProperties(stem formats)",
        "NewDescriptor",
        "AddEffect(com.kestrune.monitor)",
        "SetManufacturerName(Kestrune)",
        "AddPackageName(Kestrune Monitor)",
        "AddPackageName(Kestrune Monitor)",
        "SetPackageVersion(00000103)",
    };
    EXPECT_EQ (collection.calls, calls);
}

TEST_F (Scan, AnInstanceShowsOnlyTheMasterBypassOff)
{
    ASSERT_EQ (scanned->parameters.size(), 1u);
    const auto& parameters = scanned->parameters.front();
    ASSERT_EQ (parameters.size(), 1u);
    EXPECT_EQ (parameters[0].id, "MasterBypassID");
    EXPECT_EQ (parameters[0].name, "Master Bypass");
    EXPECT_TRUE (parameters[0].masterBypass);
    EXPECT_EQ (parameters[0].defaultValue, 0.0f);
    EXPECT_EQ (parameters[0].value, 0.0f);
    EXPECT_EQ (parameters[0].numSteps, 2);
}

TEST_F (Scan, TheJsonCarriesWhatTheHostReceived)
{
    const auto text = juce::JSON::toString (toJson (*scanned));
    const auto json = juce::JSON::parse (text);

    EXPECT_EQ ((int) json["result"], resultSuccess);
    EXPECT_EQ (json["manufacturer"].toString(), "Kestrune");
    EXPECT_EQ (json["packageVersion"].toString(), "0x00000103");
    ASSERT_EQ (json["packageNames"].size(), 2);
    ASSERT_EQ (json["effects"].size(), 1);

    const auto& e = json["effects"][0];
    EXPECT_EQ (e["identifier"].toString(), "com.kestrune.monitor");
    EXPECT_EQ (e["names"].size(), 1);
    EXPECT_EQ (e["categories"][0].toString(), "0x00002000");
    ASSERT_EQ (e["parameters"].size(), 1);
    EXPECT_EQ (e["parameters"][0]["name"].toString(), "Master Bypass");
    EXPECT_EQ (e["parameters"][0]["id"].toString(), "MasterBypassID");

    const auto& components = effect().components;
    ASSERT_EQ (e["components"].size(), (int) components.size());
    for (int i = 0; i < (int) components.size(); ++i)
    {
        const auto& c = e["components"][i];
        const auto recorded = propertiesOf (*components[(std::size_t) i]);
        ASSERT_EQ (c["properties"].size(), (int) recorded.size());
        for (int p = 0; p < (int) recorded.size(); ++p)
        {
            EXPECT_EQ ((int) c["properties"][p]["id"], recorded[(std::size_t) p].first);
            EXPECT_EQ ((int) c["properties"][p]["value"], recorded[(std::size_t) p].second);
        }
        EXPECT_EQ (c["nativeId"].toString(), offeredLayouts()[(std::size_t) i].native);
        EXPECT_EQ (c["audioSuiteId"].toString(), offeredLayouts()[(std::size_t) i].audioSuite);
        EXPECT_EQ (c["input"]["stemFormat"].toString(), c["output"]["stemFormat"].toString());
    }
    EXPECT_EQ (e["components"][1]["input"]["stemFormat"].toString(), "0x00010002");
    EXPECT_EQ (e["components"][10]["output"]["stemFormat"].toString(), "0x001A000C");
}

using ScanLifecycle = RegionTest;

TEST_F (ScanLifecycle, ACollectionWithoutDescriptorsRegistersNothingAndMakesNoProcessor)
{
    RecordingCollection collection (false);
    EXPECT_EQ (describeEffects (collection), resultNullObject);
    EXPECT_TRUE (collection.effects.empty());
    EXPECT_FALSE (collection.manufacturerName.has_value());
    EXPECT_TRUE (collection.packageNames.empty());
    EXPECT_FALSE (collection.packageVersion.has_value());
    EXPECT_EQ (collection.calls.size(), 2u);
    // No processor was made, so nothing opened the region.
    EXPECT_FALSE (RegionView().isOpen());
}

TEST_F (ScanLifecycle, AScanWithNobodyServingClaimsTheRegionAndReleasesIt)
{
    const auto scanned = scanRegistration();
    ASSERT_EQ (scanned->result, resultSuccess);

    RegionView view;
    ASSERT_TRUE (view.isOpen());
    EXPECT_EQ (view.header().magic.load(), headerMagic);
    EXPECT_NE (view.header().hostHeartbeatNs.load(), 0u);
    EXPECT_EQ (view.header().flags.load() & hostLive, 0u);
}

TEST_F (ScanLifecycle, AScanWhileAnotherInstanceServesLeavesItServingAndItsHeartbeatAlone)
{
    PeerProcess peer (linkPeerPath());
    ASSERT_EQ (peer.ask ("open"), "active");
    ASSERT_EQ (peer.ask ("config 44100 512 6"), "active");

    RegionView view;
    ASSERT_TRUE (view.isOpen());
    const auto heartbeat = view.header().hostHeartbeatNs.load();
    const auto flags = view.header().flags.load();
    ASSERT_NE (flags & hostLive, 0u);

    const auto scanned = scanRegistration();
    ASSERT_EQ (scanned->result, resultSuccess);
    ASSERT_EQ (scanned->collection.effects.size(), 1u);
    // The registration does not depend on the link.
    EXPECT_EQ (scanned->collection.effects.front().descriptor->components.size(), 11u);

    EXPECT_EQ (peer.ask ("state"), "active");
    EXPECT_EQ (view.header().hostHeartbeatNs.load(), heartbeat);
    EXPECT_EQ (view.header().flags.load(), flags);
    EXPECT_EQ (view.header().hostSampleRate.load(), 44100u);
    EXPECT_EQ (view.header().channels.load(), 6u);
    EXPECT_EQ (peer.ask ("close"), "closed");
}

TEST (ScanCommand, RefusesArguments)
{
    EXPECT_EQ (runScan ({ "--verbose" }), 2);
}
