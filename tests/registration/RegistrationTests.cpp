// What an AAX host receives when it scans the bundle: the real AAX module
// (JUCE's AAX client and the AAX library), loaded and registered through the
// host stand-in's side of the SDK's interfaces.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <string_view>

#include "PeerProcess.h"
#include "ProcessResourcesLinux.h"
#include "RegionFixture.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include "Scan.h"
#include "aax/HostUnknown.h"
#include "aax/Names.h"

using namespace kestrune;
using namespace kestrune::aax;
using namespace kestrune::host;
using namespace kestrune::test;

namespace
{
// Packs up to four characters with the first in the highest byte, the form in which four-character
// ids are recorded as property values. For "jcbb" the loop goes 0x6A, 0x6A63, 0x6A6362,
// 0x6A636262. Text past the fourth character is ignored, and shorter text gives a smaller number
// without padding.
std::int64_t fourCC (std::string_view text)
{
    // Unsigned, so that shifting a byte into the top bits is well defined.
    std::uint32_t code = 0;
    for (const char c : text.substr (0, 4))
        code = (code << 8) | (std::uint8_t) c;
    // Goes through a signed 32-bit value before widening, so a code whose first byte is 0x80 or
    // more would come out negative. The ASCII codes used here stay positive.
    return (std::int32_t) code;
}

// One expected row of the registration. The stem value holds a format index in its high 16 bits
// and the channel count in its low 16 bits: 0x000D000A is index 13 with 10 channels.
struct OfferedLayout
{
    // Compared both with the scan's name for the stem format and with the layout text in the JSON,
    // so the spelling matters.
    const char* name;
    juce::AudioChannelSet set;
    std::int64_t stem;
    const char* native;
    const char* audioSuite;
};

// In the order the host must receive them.
const std::vector<OfferedLayout>& offeredLayouts()
{
    using Set = juce::AudioChannelSet;
    // Built on the first call and kept for the rest of the run, so the references and name
    // pointers that tests take from it stay valid.
    static const std::vector<OfferedLayout> layouts {
        { "mono", Set::mono(), 0x00000001, "jcbb", "jybb" },
        { "stereo", Set::stereo(), 0x00010002, "jccc", "jycc" },
        { "quad", Set::quadraphonic(), 0x00040004, "jcff", "jyff" },
        { "5.0", Set::create5point0(), 0x00050005, "jcgg", "jygg" },
        { "5.1", Set::create5point1(), 0x00060006, "jchh", "jyhh" },
        { "7.0", Set::create7point0(), 0x000B0007, "jckk", "jykk" },
        { "7.1", Set::create7point1(), 0x000C0008, "jcll", "jyll" },
        { "7.1.2", Set::create7point1point2(), 0x000D000A, "jcpp", "jypp" },
        { "5.1.2", Set::create5point1point2(), 0x00160008, "jcuu", "jyuu" },
        { "5.1.4", Set::create5point1point4(), 0x0018000A, "jcww", "jyww" },
        { "7.1.4", Set::create7point1point4(), 0x001A000C, "jcyy", "jyyy" },
    };
    // Tests index this list in step with the recorded components, so moving a row changes the
    // order that is required of the plug-in.
    return layouts;
}

// 351 is AAX_eProperty_Constraint_AlwaysProcess (the plug-in plays what
// the companion writes whatever its input, so processing must never be
// suspended on silence); 309 is AAX_eProperty_ObservesTransportState.
std::vector<std::pair<std::int64_t, std::int64_t>> expectedProperties (const OfferedLayout& layout)
{
    // Compared as an ordered list: a property that is added, missing or set in a different order
    // fails, not just one with a wrong value. Input and output carry the same stem value because
    // each layout is offered with equal sides.
    return {
        { 11, fourCC ("Kstn") },
        { 12, fourCC ("Krvt") },
        { 60, 1 },
        { 51, layout.stem },
        { 52, layout.stem },
        { 151, 0 },
        { 13, fourCC (layout.native) },
        { 14, fourCC (layout.audioSuite) },
        { 304, 0 },
        { 351, 1 },
        { 309, 1 },
    };
}

// Flattens the recorded properties to plain pairs in recorded order, so that one comparison covers
// ids, values, order and count, and a failure prints both lists.
std::vector<std::pair<std::int64_t, std::int64_t>> propertiesOf (const RecordedComponent& component)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> result;
    for (const auto& p : component.properties())
        result.emplace_back (p.id, p.value);
    return result;
}

// Leaves the calls made on the collection and the feature query, in order, by dropping the object
// creations. Those are numerous, one per component descriptor, and are checked separately.
std::vector<std::string> collectionCalls (const RecordedRegistration& registration)
{
    std::vector<std::string> calls;
    for (const auto& call : registration.calls)
        if (call.rfind ("CreateComponent", 0) != 0)
            calls.push_back (call);
    return calls;
}

// Runs one complete scan per test, from load to unload. The module has been unloaded by the time a
// test body runs, so the tests read the recording; a recorded procedure pointer may be compared
// but must not be called.
class Scan : public RegionTest
{
protected:
    void SetUp() override
    {
        // The base fixture has to be set up before the scan, because loading the module creates a
        // processor that claims the shared region.
        RegionTest::SetUp();
        scanned = scanRegistration();
        ASSERT_FALSE (scanned->error.has_value()) << scanned->error->message;
        // A fatal failure in SetUp keeps the test body from running, so the tests can use effect()
        // without checking for an empty list.
        ASSERT_EQ (scanned->registration.effects.size(), 1u);
    }

    // Needs the single effect that SetUp asserts; front() on an empty list would be undefined. The
    // reference points into the scan result and lives as long as the fixture.
    const RecordedEffect& effect() const { return scanned->registration.effects.front(); }

    std::unique_ptr<Registration> scanned;
};
}

// Matches component i with row i of the expected table, so the order of registration is tested
// along with the content.
TEST_F (Scan, OffersElevenEqualLayoutsInOrderWithTheirIdsPropertiesAndFields)
{
    const auto& components = effect().components;
    // Fatal, because the loop uses the same index for both lists.
    ASSERT_EQ (components.size(), offeredLayouts().size());

    for (std::size_t i = 0; i < components.size(); ++i)
    {
        const auto& expected = offeredLayouts()[i];
        const auto& component = components[i];
        SCOPED_TRACE (expected.name);

        EXPECT_EQ (propertiesOf (component), expectedProperties (expected));
        // Ties three sources together: the scan's names, the channel count in the stem value and
        // JUCE's channel set. For 7.1.2, the stem 0x000D000A must give 10 channels and the set
        // must also have 10.
        EXPECT_EQ (stemFormatName (expected.stem), expected.name);
        EXPECT_EQ (stemFormatChannels (expected.stem), expected.set.size());

        // The algorithm context: one slot per field, the MIDI slots (4, 5) unused.
        ASSERT_EQ (component.fields.size(), 8u);
        // Position in this list and slot number part ways after the data port: entry 4 is slot 6
        // and entry 7 is slot 9, because slots 4 and 5 have no field.
        const std::vector<std::pair<FieldKind, std::uint32_t>> layout {
            { FieldKind::audioIn, 0 },     { FieldKind::audioOut, 1 },    { FieldKind::audioBufferLength, 2 },
            { FieldKind::dataInPort, 3 },  { FieldKind::privateData, 6 }, { FieldKind::privateData, 7 },
            { FieldKind::privateData, 8 }, { FieldKind::privateData, 9 },
        };
        for (std::size_t f = 0; f < layout.size(); ++f)
        {
            EXPECT_EQ (component.fields[f].kind, layout[f].first) << "field " << f;
            EXPECT_EQ (component.fields[f].index, layout[f].second) << "field " << f;
        }
        // The count runs to the highest slot, 9, and so includes the two gaps: ten slots for eight
        // fields.
        EXPECT_EQ (component.contextSlots(), 10u);
        // The bypass port carries one int32; the prepared flag is one; the
        // meter-tap and side-chain placeholders are one pointer each.
        EXPECT_EQ (component.fields[3].size, sizeof (std::int32_t));
        EXPECT_EQ (component.fields[3].options, (std::uint32_t) AAX_eDataInPortType_Buffered);
        // This is slot 6. Its size is up to the module, so the test asks only that it is not
        // empty.
        EXPECT_GT (component.fields[4].size, 0u);
        EXPECT_EQ (component.fields[5].size, sizeof (std::int32_t));
        EXPECT_EQ (component.fields[6].size, sizeof (void*));
        EXPECT_EQ (component.fields[7].size, sizeof (void*));

        // A single entry means that no processing route other than the native one below was
        // registered.
        ASSERT_EQ (component.processProcs.size(), 1u);
        const auto& proc = component.processProcs.front();
        EXPECT_EQ (proc.route, ProcessProcRoute::native);
        EXPECT_NE (proc.processProc, nullptr);
        // The optional procedures are expected to be absent, so registering one of them is a
        // change this test reports.
        EXPECT_EQ (proc.instanceInitProc, nullptr);
        EXPECT_EQ (proc.backgroundProc, nullptr);
        EXPECT_NE (proc.selector, 0u);
        // One process procedure for all layouts.
        EXPECT_EQ (proc.processProc, components.front().processProcs.front().processProc);
    }
}

// The four sizes work together. With 11 components, each set must hold 11 ids, and their union
// must hold 22, which fails as soon as a native id equals an AudioSuite id.
TEST_F (Scan, PluginIdsAreDistinctWithinAndAcrossNativeAndAudioSuite)
{
    std::set<std::int64_t> native, audioSuite, all;
    for (const auto& component : effect().components)
    {
        // A missing id becomes 0 instead of being skipped, so the check for 0 at the end of the
        // test catches it.
        native.insert (component.property (AAX_eProperty_PlugInID_Native).value_or (0));
        audioSuite.insert (component.property (AAX_eProperty_PlugInID_AudioSuite).value_or (0));
    }
    all.insert (native.begin(), native.end());
    all.insert (audioSuite.begin(), audioSuite.end());

    const auto count = effect().components.size();
    EXPECT_EQ (count, 11u);
    EXPECT_EQ (native.size(), count);
    EXPECT_EQ (audioSuite.size(), count);
    EXPECT_EQ (all.size(), 2 * count);
    EXPECT_EQ (all.count (0), 0u);
}

// Goes through the formats known to the scan, skips the offered ones and checks that no component
// names one of the others on either side.
TEST_F (Scan, EveryOtherStemFormatOfTheSdkIsNotOffered)
{
    std::set<std::int64_t> offered;
    for (const auto& layout : offeredLayouts())
        offered.insert (layout.stem);

    int refused = 0;
    for (const auto& known : knownStemFormats())
    {
        if (offered.count (known.format) != 0)
            continue;
        SCOPED_TRACE (known.name);
        ++refused;
        for (const auto& component : effect().components)
        {
            // The property is optional. A component without it compares unequal here and passes,
            // which is why its presence is checked separately below.
            EXPECT_NE (component.property (AAX_eProperty_InputStemFormat), known.format);
            EXPECT_NE (component.property (AAX_eProperty_OutputStemFormat), known.format);
        }
    }
    // Makes sure the loop above really covered the list. If an offered format were absent from the
    // known formats, one fewer would be skipped and the count would be off by one.
    EXPECT_EQ (refused, (int) knownStemFormats().size() - 11);

    // No mixed pair and no component without an input.
    for (const auto& component : effect().components)
    {
        // Two absent properties would also compare equal, so this check needs the next one, which
        // turns an absent property into the "none" format and fails on it.
        EXPECT_EQ (component.property (AAX_eProperty_InputStemFormat),
                   component.property (AAX_eProperty_OutputStemFormat));
        EXPECT_NE (component.property (AAX_eProperty_InputStemFormat).value_or (AAX_eStemFormat_None),
                   (std::int64_t) AAX_eStemFormat_None);
    }
}

// Covers what belongs to the effect and the collection rather than to one component. The lists
// expected to be empty are checked too, so anything newly registered shows up here.
TEST_F (Scan, NamesCategoryPackageAndCallOrder)
{
    const auto& registration = scanned->registration;
    EXPECT_EQ (effect().identifier, "com.kestrune.monitor");
    EXPECT_EQ (effect().names, std::vector<std::string> { "Kestrune Monitor" });
    EXPECT_EQ (effect().categories, std::vector<std::uint32_t> { 0x00002000 });
    EXPECT_TRUE (effect().resources.empty());
    EXPECT_TRUE (effect().meters.empty());
    EXPECT_TRUE (effect().properties.empty());
    EXPECT_TRUE (effect().categoryBypassParameters.empty());
    ASSERT_EQ (effect().procPtrs.size(), 2u);
    EXPECT_EQ (effect().procPtrs[0].id, kAAX_ProcPtrID_Create_EffectGUI);
    EXPECT_EQ (effect().procPtrs[1].id, kAAX_ProcPtrID_Create_EffectParameters);

    EXPECT_EQ (registration.manufacturerName, "Kestrune");
    // The package name is expected twice because the plug-in makes two AddPackageName calls and
    // the recording keeps both, as the call list below shows.
    EXPECT_EQ (registration.packageNames, (std::vector<std::string> { "Kestrune Monitor", "Kestrune Monitor" }));
    EXPECT_EQ (registration.packageVersion, 0x00000103u);

    const std::vector<std::string> calls {
        "AcquireFeatureProperties(stem formats)", "AddEffect(com.kestrune.monitor)",  "SetManufacturerName(Kestrune)",
        "AddPackageName(Kestrune Monitor)",       "AddPackageName(Kestrune Monitor)", "SetPackageVersion(0x00000103)",
    };
    EXPECT_EQ (collectionCalls (registration), calls);

    // The collection comes first, the stem-format query before any descriptor.
    const auto& all = registration.calls;
    // Gives the position of the first matching call, or the length of the list if there is none. A
    // missing call on the left of a less-than check therefore fails it.
    const auto at = [&] (const std::string& call) { return std::find (all.begin(), all.end(), call) - all.begin(); };
    EXPECT_LT (at ("CreateComponent(collection)"), at ("AcquireFeatureProperties(stem formats)"));
    EXPECT_LT (at ("AcquireFeatureProperties(stem formats)"), at ("CreateComponent(effect descriptor)"));
    // One component descriptor per offered layout. These calls are filtered out of the list
    // compared above, so they are counted here.
    EXPECT_EQ (std::count (all.begin(), all.end(), "CreateComponent(component descriptor)"), 11);
}

// The parameters come from a processor created during the scan, not from the registration, so this
// also shows that an instance could be made and queried.
TEST_F (Scan, AnInstanceShowsOnlyTheMasterBypassOff)
{
    ASSERT_EQ (scanned->parameters.size(), 1u);
    const auto& listing = scanned->parameters.front();
    // An empty error is checked before the parameters, so a failed listing reports its reason as
    // well as the wrong count.
    EXPECT_EQ (listing.error, "");
    ASSERT_EQ (listing.parameters.size(), 1u);
    const auto& bypass = listing.parameters[0];
    EXPECT_EQ (bypass.id, "MasterBypassID");
    EXPECT_EQ (bypass.name, "Master Bypass");
    EXPECT_TRUE (bypass.masterBypass);
    EXPECT_EQ (bypass.defaultValue, 0.0);
    EXPECT_EQ (bypass.value, 0.0);
    EXPECT_EQ (bypass.numSteps, 2);
    EXPECT_TRUE (bypass.discrete);
}

// Checks both directions of ownership: objects the module still had alive after shutdown, and
// references it still held on host objects. Either would mean something outlived the unload.
TEST_F (Scan, TheModuleUnloadsWithNothingLiveOnEitherSide)
{
    EXPECT_EQ (scanned->unloaded.shutdownResult, ACF_OK);
    EXPECT_EQ (scanned->unloaded.liveObjectsAfterShutdown, 0);
    EXPECT_EQ (scanned->unloaded.hostReferencesLeft, 0u);
    EXPECT_TRUE (scanned->unloaded.closed);
    EXPECT_FALSE (scanned->unloaded.stillMapped);
    // Counted now, whereas the values above were recorded during the unload; it also covers host
    // objects the scan itself might have kept.
    EXPECT_EQ (liveHostObjects(), 0);
}

// Goes through text and back, so it checks what a reader of the printed output gets, including
// that it parses, and not just the tree in memory.
TEST_F (Scan, TheJsonCarriesWhatTheHostReceived)
{
    const auto text = juce::JSON::toString (toJson (*scanned));
    const auto json = juce::JSON::parse (text);

    // A missing or null member reads as void, which is how a scan without an error must look.
    EXPECT_TRUE (json["error"].isVoid());
    EXPECT_EQ (json["manufacturer"].toString(), "Kestrune");
    EXPECT_EQ (json["packageVersion"].toString(), "0x00000103");
    ASSERT_EQ (json["packageNames"].size(), 2);
    ASSERT_EQ (json["effects"].size(), 1);
    EXPECT_EQ ((int) json["unload"]["liveObjectsAfterShutdown"], 0);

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
        // The expected values come from the recording, not from the table, so this test fails only
        // when the JSON differs from what was received.
        const auto recorded = propertiesOf (components[(std::size_t) i]);
        ASSERT_EQ (c["properties"].size(), (int) recorded.size());
        for (int p = 0; p < (int) recorded.size(); ++p)
        {
            EXPECT_EQ ((juce::int64) c["properties"][p]["id"], recorded[(std::size_t) p].first);
            EXPECT_EQ ((juce::int64) c["properties"][p]["value"], recorded[(std::size_t) p].second);
        }
        // The ids appear a second time as readable text, next to the numeric values in the
        // property list, and both forms have to agree with the table.
        EXPECT_EQ (c["nativeId"].toString(), offeredLayouts()[(std::size_t) i].native);
        EXPECT_EQ (c["audioSuiteId"].toString(), offeredLayouts()[(std::size_t) i].audioSuite);
        EXPECT_EQ (c["input"]["stemFormat"].toString(), c["output"]["stemFormat"].toString());
        EXPECT_EQ (c["input"]["layout"].toString(), offeredLayouts()[(std::size_t) i].name);
        EXPECT_EQ (c["fields"].size(), (int) components[(std::size_t) i].fields.size());
    }
    // Stem formats are written as eight hex digits with leading zeros. Index 1 is stereo and index
    // 10 is 7.1.4, the last row.
    EXPECT_EQ (e["components"][1]["input"]["stemFormat"].toString(), "0x00010002");
    EXPECT_EQ (e["components"][10]["output"]["stemFormat"].toString(), "0x001A000C");
}

using HostKind = RegionTest;

// The AAX library refuses stem formats past 7.1 DTS unless the host answers
// as a description host (a guard for hosts that dropped plug-ins offering
// formats they did not know). Answering is what lets 7.1.2 .. 7.1.4 register.
TEST_F (HostKind, WithoutADescriptionHostTheFormatsPast71RegisterWithNoStemFormat)
{
    LoadError error;
    // The false turns off the answer as a description host; the rest of the load is the same as in
    // a normal scan.
    auto module = Module::load (builtModulePath(), error, HostOptions { false });
    ASSERT_NE (module, nullptr) << error.message;
    const auto& components = module->registration().effects.at (0).components;
    ASSERT_EQ (components.size(), offeredLayouts().size());
    for (std::size_t i = 0; i < components.size(); ++i)
    {
        SCOPED_TRACE (offeredLayouts()[i].name);
        // The limit goes by format index, not by channel count. 7.1 has index 0x0C and is still
        // accepted, while 5.1.2 has index 0x16 and is past it, although both have 8 channels.
        const bool past71 =
            AAX_STEM_FORMAT_INDEX (offeredLayouts()[i].stem) > AAX_STEM_FORMAT_INDEX (AAX_eStemFormat_7_1_DTS);
        // The components are all registered, and only the stem properties go missing: the first
        // seven rows keep theirs, and the four with height channels have neither input nor output.
        EXPECT_EQ (components[i].property (AAX_eProperty_InputStemFormat).has_value(), ! past71);
        EXPECT_EQ (components[i].property (AAX_eProperty_OutputStemFormat).has_value(), ! past71);
    }
    // In a normal scan the stem-format query comes first. Here AddEffect is first, so the query
    // was not made.
    EXPECT_EQ (collectionCalls (module->registration()).front(), "AddEffect(com.kestrune.monitor)");
}

// A host that cannot make the effect descriptor: the AAX library goes on
// regardless (its descriptor wraps nothing), JUCE's client still makes a
// processor to describe, and nothing reaches the collection. The scan says
// so, and the processor it made has let the region go again.
TEST_F (HostKind, AHostWithoutEffectDescriptorsGetsAClearErrorAndTheRegionIsLetGo)
{
    LoadError error;
    HostOptions options;
    options.makesEffectDescriptors = false;
    EXPECT_EQ (Module::load (builtModulePath(), error, options), nullptr);
    // The load fails in the registration stage even though the module's entry points exist,
    // because the collection ended up without an effect.
    EXPECT_EQ (error.stage, LoadError::Stage::registration);
    EXPECT_NE (error.message.find ("registered no effect"), std::string::npos) << error.message;
    EXPECT_EQ (liveHostObjects(), 0);

    // The processor was made (it initialised the region) and is gone.
    RegionView view;
    ASSERT_TRUE (view.isOpen());
    // A non-zero heartbeat shows that the processor did claim the region. Without this check, the
    // cleared flag below would also pass if no processor had been made.
    EXPECT_NE (view.header().hostHeartbeatNs.load(), 0u);
    EXPECT_EQ (view.header().flags.load() & hostLive, 0u);
}

using ScanLifecycle = RegionTest;

// With no other instance, the scan's own processor takes the region. Afterwards the header is
// initialised and has a heartbeat, but the live flag must be clear so that the region does not
// look served.
TEST_F (ScanLifecycle, AScanWithNobodyServingClaimsTheRegionAndReleasesIt)
{
    const auto scanned = scanRegistration();
    ASSERT_FALSE (scanned->error.has_value());

    RegionView view;
    ASSERT_TRUE (view.isOpen());
    EXPECT_EQ (view.header().magic.load(), headerMagic);
    EXPECT_NE (view.header().hostHeartbeatNs.load(), 0u);
    EXPECT_EQ (view.header().flags.load() & hostLive, 0u);
}

TEST_F (ScanLifecycle, AScanWhileAnotherInstanceServesLeavesItServingAndItsHeartbeatAlone)
{
    // The serving instance runs in another process, so the scan meets it through shared memory, as
    // it would meet a plug-in in a different host.
    PeerProcess peer (linkPeerPath());
    ASSERT_EQ (peer.ask ("open"), "active");
    ASSERT_EQ (peer.ask ("config 44100 512 6"), "active");

    RegionView view;
    ASSERT_TRUE (view.isOpen());
    // Taken after the peer is live and before the scan. Any beat or flag written by the scanned
    // instance would show as a difference in the exact comparisons below.
    const auto heartbeat = view.header().hostHeartbeatNs.load();
    const auto flags = view.header().flags.load();
    ASSERT_NE (flags & hostLive, 0u);

    const auto scanned = scanRegistration();
    ASSERT_FALSE (scanned->error.has_value());
    ASSERT_EQ (scanned->registration.effects.size(), 1u);
    // The registration does not depend on the link.
    EXPECT_EQ (scanned->registration.effects.front().components.size(), 11u);
    // A processor that does not get the region must still describe itself in full, so its
    // parameter has to be there.
    EXPECT_EQ (scanned->parameters.front().parameters.size(), 1u);

    EXPECT_EQ (peer.ask ("state"), "active");
    EXPECT_EQ (view.header().hostHeartbeatNs.load(), heartbeat);
    EXPECT_EQ (view.header().flags.load(), flags);
    // The sample rate and channel count are those from the peer's config command, 44100 and 6; a
    // scan that wrote its own configuration would replace them.
    EXPECT_EQ (view.header().hostSampleRate.load(), 44100u);
    EXPECT_EQ (view.header().channels.load(), 6u);
    EXPECT_EQ (peer.ask ("close"), "closed");
}

TEST_F (ScanLifecycle, ABundleFolderLoadsItsBinaryForThisMachine)
{
    const auto binary = builtModulePath();
    // The binary lies two folders below the bundle, so three steps up, from file to folder to
    // folder to bundle, reach it. The next line stops the test if the build layout differs.
    const auto bundle = juce::File (binary).getParentDirectory().getParentDirectory().getParentDirectory();
    ASSERT_TRUE (bundle.getFileName().endsWith (".aaxplugin")) << bundle.getFullPathName();

    LoadError error;
    auto module = Module::load (bundle.getFullPathName().toStdString(), error);
    ASSERT_NE (module, nullptr) << error.message;
    // The path reported is the binary inside the bundle, not the folder passed in, and is the same
    // as when loading the file directly.
    EXPECT_EQ (module->path(), binary);
    EXPECT_EQ (module->registration().effects.size(), 1u);
}

namespace
{
// A snapshot of what the process holds. The test compares one from before the first load with one
// taken after each unload.
struct ProcessResources
{
    int descriptors = 0;
    int threads = 0;
    int moduleMappings = 0;
};

// Descriptors and threads are counted for the whole process, so anything else that opens or starts
// them between two snapshots would count too; only the mappings belong to the given module.
ProcessResources resourcesNow (const std::string& modulePath)
{
    ProcessResources now;
    now.descriptors = openDescriptors();
    now.threads = threads();
    now.moduleMappings = mappingsOf (modulePath);
    return now;
}
}

TEST_F (ScanLifecycle, LoadingAndUnloadingRepeatedlyLeavesNoDescriptorMappingOrThreadBehind)
{
    const auto path = builtModulePath();
    const auto before = resourcesNow (path);
    // If an earlier test had left the module mapped, the zero expected after each cycle could not
    // be reached and the failure would be blamed on the wrong test.
    ASSERT_EQ (before.moduleMappings, 0);

    // The baseline is taken once, outside the loop, so a leak of one descriptor per load grows
    // from cycle to cycle instead of being absorbed into a new baseline.
    constexpr int cycles = 5;
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        SCOPED_TRACE (cycle);
        LoadError error;
        auto module = Module::load (path, error);
        ASSERT_NE (module, nullptr) << error.message;
        EXPECT_GT (resourcesNow (path).moduleMappings, 0);
        EXPECT_EQ (module->liveObjects(), 0);

        // A live effect parameters object counts; released, it does not.
        {
            // Held while the object is created and released, and given up at the end of this
            // block, before the module is asked for its live objects again.
            const Module::MessageLock lock (*module);
            auto* object = module->registration().effects.at (0).createEffectParameters()();
            ASSERT_NE (object, nullptr);
            // The object arrives without a reference, so this one is the first, and the Release
            // below takes the count to zero and frees it.
            object->AddRef();
            EXPECT_GT (module->liveObjects(), 0);
            object->Release();
        }
        EXPECT_EQ (module->liveObjects(), 0);
        // Creates and drops another instance through the scan's own path, so the checks after the
        // unload cover that path as well.
        EXPECT_EQ (listParameters (*module, module->registration().effects.at (0)).parameters.size(), 1u);

        // Called explicitly instead of leaving it to the destructor, because the test needs the
        // result.
        const auto unloaded = module->unload();
        EXPECT_EQ (unloaded.shutdownResult, ACF_OK);
        EXPECT_EQ (unloaded.liveObjectsAfterShutdown, 0);
        EXPECT_EQ (unloaded.hostReferencesLeft, 0u);
        EXPECT_TRUE (unloaded.closed);
        EXPECT_FALSE (unloaded.stillMapped);
        EXPECT_EQ (liveHostObjects(), 0);

        const auto after = resourcesNow (path);
        std::printf ("cycle %d: %d descriptors, %d threads, %d module mappings (before: %d, %d)\n", cycle,
                     after.descriptors, after.threads, after.moduleMappings, before.descriptors, before.threads);
        EXPECT_EQ (after.moduleMappings, 0);
        EXPECT_EQ (after.descriptors, before.descriptors);
        // At most: a thread the last test joined may still be listed in the baseline.
        EXPECT_LE (threadsOnceAtMost (before.threads), before.threads);
    }
}

namespace
{
// The fixtures are small modules, each misbehaving in the way its name says; the folder is fixed
// at compile time.
std::string fixture (const char* name)
{
    return std::string (KESTRUNE_FIXTURE_DIR) + "/registration_fixture_" + name + ".so";
}

// Writes a file that exists and has the right extension but is not a shared object, so the load
// gets past the file check and fails in the loader.
std::string textFile()
{
    const auto path =
        juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kestrune-not-a-module.so");
    path.replaceWithText ("this is no shared object\n");
    return path.getFullPathName().toStdString();
}

bool loaded (const std::string& path)
{
    // RTLD_NOLOAD returns a handle only if the module is already mapped and does not load it
    // otherwise. A handle obtained this way still adds a reference, which has to be closed or the
    // query itself would keep the module loaded.
    void* handle = dlopen (path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose (handle);
    return handle != nullptr;
}
}

// Each case fails at a later point of the load than a good module would, and must leave neither a
// mapping nor a host object behind.
TEST (BadModules, GetAClearErrorAndNothingStaysLoaded)
{
    struct Case
    {
        const char* name;
        std::string path;
        LoadError::Stage stage;
        std::int32_t result;
        const char* says;
    };
    // The result is 0 where no entry point was reached. The last two cases fail with ACF_OK,
    // because the module reported success and the load is refused for what it did or did not
    // register.
    const std::vector<Case> cases {
        { "missing file", "/nonexistent/Kestrune Monitor.so", LoadError::Stage::open, 0, "no module file" },
        { "not a module", textFile(), LoadError::Stage::open, 0, "is not a loadable module" },
        { "a bundle folder without its binary",
          juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName().toStdString(),
          LoadError::Stage::open, 0, "no module file" },
        { "no entry points", fixture ("no_entry_points"), LoadError::Stage::entryPoints, 0,
          "exports no ACFRegisterPlugin, ACFRegisterComponent, ACFGetClassFactory, ACFCanUnloadNow" },
        { "startup fails", fixture ("startup_fails"), LoadError::Stage::startup, ACF_E_UNEXPECTED,
          "ACFStartup failed" },
        { "registration fails", fixture ("registration_fails"), LoadError::Stage::registration, AAX_ERROR_NULL_OBJECT,
          "ACFRegisterPlugin failed with -20004" },
        { "registration hands back nothing", fixture ("no_definition"), LoadError::Stage::registration, ACF_OK,
          "no plug-in definition" },
        { "registration without an effect", fixture ("no_effect"), LoadError::Stage::registration, ACF_OK,
          "registered no effect" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoadError error;
        EXPECT_EQ (Module::load (c.path, error), nullptr);
        EXPECT_EQ (error.stage, c.stage);
        EXPECT_EQ (error.result, c.result);
        EXPECT_NE (error.message.find (c.says), std::string::npos) << error.message;
        EXPECT_FALSE (loaded (c.path));
        EXPECT_EQ (liveHostObjects(), 0);

        // The command says so and fails, without printing a registration.
        EXPECT_EQ (runScan ({ "--module", juce::String (c.path) }), 1);
    }
}

// The entry points in acfbaseapi.h's order, as the modules themselves saw
// them: registration first, the definition let go of before start-up, and
// no ACFShutdown for a module that never started. The test keeps each module
// mapped beside the host's own handle to read its log after the unload.
TEST (EntryOrder, IsTheSdksAsEachModuleSawIt)
{
    // The expected log lists the calls in order as one string, so an extra, missing or swapped
    // call fails the comparison.
    struct Case
    {
        const char* name;
        bool loads;
        const char* calls;
    };
    const Case cases[] {
        { "ordered", true, "ACFRegisterPlugin ACFStartup(definition released) ACFShutdown ACFCanUnloadNow" },
        { "startup_fails", false, "ACFRegisterPlugin ACFStartup(definition released) ACFCanUnloadNow" },
        { "registration_fails", false, "ACFRegisterPlugin ACFCanUnloadNow" },
        { "no_effect", false, "ACFRegisterPlugin ACFCanUnloadNow" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto path = fixture (c.name);
        // Has to be opened before the load. This second reference keeps the module mapped after
        // the host closes its own, so the log function can still be called.
        void* kept = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE (kept, nullptr) << dlerror();
        const auto log = (const char* (*) ()) dlsym (kept, "kestruneFixtureCalls");
        ASSERT_NE (log, nullptr);
        {
            // The block ends the module's life before the log is read; for the good fixture,
            // ACFShutdown and ACFCanUnloadNow come from that unload.
            LoadError error;
            auto module = Module::load (path, error);
            EXPECT_EQ (module != nullptr, c.loads) << error.message;
        }
        EXPECT_STREQ (log(), c.calls);
        EXPECT_EQ (liveHostObjects(), 0);
        // Comes last, because the log function and the text it returns belong to the module and
        // may be gone once this reference is closed.
        dlclose (kept);
    }
}

// An effect-parameters procedure is born with no reference: a host that
// takes its first by a query alone never frees an object refusing it.
TEST (EffectParametersClient, FreesAnObjectThatRefusesToBeEffectParameters)
{
    const auto path = fixture ("ordered");
    void* kept = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (kept, nullptr) << dlerror();
    // Asks the fixture itself how many objects are alive, so the check does not depend on the
    // host's own counting.
    const auto live = (int (*)()) dlsym (kept, "kestruneFixtureLiveObjects");
    ASSERT_NE (live, nullptr);
    {
        LoadError error;
        auto module = Module::load (path, error);
        ASSERT_NE (module, nullptr) << error.message;
        const auto listing = listParameters (*module, module->registration().effects.at (0));
        EXPECT_NE (listing.error.find ("does not answer IID_IAAXEffectParametersV1"), std::string::npos)
            << listing.error;
        EXPECT_TRUE (listing.parameters.empty());
        // Read while the module is still loaded, so the object must have been freed by the listing
        // and not by the unload.
        EXPECT_EQ (live(), 0) << "the refused object was freed";
    }
    EXPECT_EQ (liveHostObjects(), 0);
    dlclose (kept);
}

// Bad usage returns 2, including an option without its value, while a module that fails to load
// returns 1, so a caller can tell the two apart.
TEST (ScanCommand, RefusesArgumentsItDoesNotKnow)
{
    EXPECT_EQ (runScan ({ "--verbose" }), 2);
    EXPECT_EQ (runScan ({ "--module" }), 2);
}
