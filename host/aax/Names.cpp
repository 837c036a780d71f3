/*
 * Turns AAX identifiers and numbers into text for people, and layout names back into stem formats.
 * The formatters write into a fixed stack buffer and return a string made from it. The lookups
 * scan static tables that are built on first use and not changed afterwards, and a miss gives a
 * fallback rather than an error. One stem format table serves both directions, so a row added
 * there reaches stemFormatName and, when it has a layout, stemFormatNamed.
 */
#include "Names.h"

#include <AAX_UIDs.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kestrune::aax
{

// `digits` is a minimum width that leaves out the "0x": hexText (0x10002, 8) gives "0x00010002",
// while hexText (0x12345, 4) gives "0x12345", as longer values are written in full.
std::string hexText (std::uint64_t value, int digits)
{
    // Sixteen hex digits cover any 64-bit value and need 19 characters with prefix and terminator.
    // Padding fits up to 21 digits; snprintf cuts off anything longer.
    char buffer[24];
    std::snprintf (buffer, sizeof (buffer), "0x%0*llX", digits, (unsigned long long) value);
    return buffer;
}

std::string uidText (const acfUID& uid)
{
    char buffer[40];
    // Data4 is printed byte by byte in storage order, its first two bytes forming the fourth group
    // and the other six the last. The text takes 38 characters plus the terminator.
    std::snprintf (buffer, sizeof (buffer), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned) uid.Data1,
                   (unsigned) uid.Data2, (unsigned) uid.Data3, uid.Data4[0], uid.Data4[1], uid.Data4[2], uid.Data4[3],
                   uid.Data4[4], uid.Data4[5], uid.Data4[6], uid.Data4[7]);
    return buffer;
}

std::string uidName (const acfUID& uid)
{
    struct Named
    {
        // A pointer to the SDK's constant rather than a copy: the identifier is read only when
        // compared, so the table does not depend on the constants being initialised first.
        const acfUID* uid;
        const char* name;
    };
// The # operator turns the identifier into its own text, so the printed name cannot differ from
// the constant beside it.
#define SDK_NAMED(id)                                                                                                  \
    Named { &id, #id }
    static const Named names[] {
        SDK_NAMED (IID_IACFUnknown),
        SDK_NAMED (IID_IACFComponentFactory),
        SDK_NAMED (IID_IACFDefinition),
        SDK_NAMED (IID_IACFPluginDefinition),
        SDK_NAMED (IID_IAAXDescriptionHostV1),
        SDK_NAMED (IID_IAAXFeatureInfoV1),
        SDK_NAMED (IID_IAAXHostServicesV1),
        SDK_NAMED (IID_IAAXHostServicesV2),
        SDK_NAMED (IID_IAAXHostServicesV3),
        SDK_NAMED (IID_IAAXCollectionV1),
        SDK_NAMED (IID_IAAXEffectDescriptorV1),
        SDK_NAMED (IID_IAAXEffectDescriptorV2),
        SDK_NAMED (IID_IAAXComponentDescriptorV1),
        SDK_NAMED (IID_IAAXComponentDescriptorV2),
        SDK_NAMED (IID_IAAXComponentDescriptorV3),
        SDK_NAMED (IID_IAAXPropertyMapV1),
        SDK_NAMED (IID_IAAXPropertyMapV2),
        SDK_NAMED (IID_IAAXPropertyMapV3),
        SDK_NAMED (IID_IAAXTransportV1),
        SDK_NAMED (IID_IAAXTransportV2),
        SDK_NAMED (IID_IAAXTransportV3),
        SDK_NAMED (IID_IAAXTransportV4),
        SDK_NAMED (IID_IAAXTransportV5),
        SDK_NAMED (IID_IAAXTransportControlV1),
        SDK_NAMED (IID_IAAXAutomationDelegateV1),
        SDK_NAMED (IID_IAAXPageTableController),
        SDK_NAMED (IID_IAAXPageTableControllerV2),
        SDK_NAMED (IID_IAAXPrivateDataAccessV1),
        SDK_NAMED (IID_IAAXViewContainerV1),
        SDK_NAMED (IID_IAAXViewContainerV2),
        SDK_NAMED (IID_IAAXViewContainerV3),
        SDK_NAMED (IID_IAAXEffectParametersV1),
        SDK_NAMED (IID_IAAXSessionDocumentV1),
        SDK_NAMED (IID_IAAXTaskAgentV1),
        { &AAXCompID_HostServices, "host services" },
        { &AAXCompID_AAXCollection, "collection" },
        { &AAXCompID_AAXEffectDescriptor, "effect descriptor" },
        { &AAXCompID_AAXComponentDescriptor, "component descriptor" },
        { &AAXCompID_AAXPropertyMap, "property map" },
        { &AAXATTR_ClientFeature_StemFormat, "stem formats" },
        { &AAXATTR_ClientFeature_AuxOutputStem, "aux output stems" },
        { &AAXATTR_ClientFeature_SideChainInput, "side-chain input" },
        { &AAXATTR_ClientFeature_MIDI, "MIDI" },
    };
#undef SDK_NAMED
    for (const auto& named : names)
        if (*named.uid == uid)
            return named.name;
    return uidText (uid);
}

// The reference is to a function-local static and stays valid for the rest of the run. Only the
// first call builds and allocates the table.
const std::vector<StemFormatName>& knownStemFormats()
{
    // The displayed name and the layout name may differ: "7.1 SDDS" is shown, "7.1-sdds" is
    // accepted. A null layout means the format can be named but not asked for, as with LCRS. Keep
    // layouts unique, since stemFormatNamed takes the first match.
    static const std::vector<StemFormatName> formats {
        { AAX_eStemFormat_Mono, "mono", "mono" },
        { AAX_eStemFormat_Stereo, "stereo", "stereo" },
        { AAX_eStemFormat_LCR, "LCR", "lcr" },
        { AAX_eStemFormat_LCRS, "LCRS", nullptr },
        { AAX_eStemFormat_Quad, "quad", "quad" },
        { AAX_eStemFormat_5_0, "5.0", "5.0" },
        { AAX_eStemFormat_5_1, "5.1", "5.1" },
        { AAX_eStemFormat_6_0, "6.0", "6.0" },
        { AAX_eStemFormat_6_1, "6.1", nullptr },
        { AAX_eStemFormat_7_0_SDDS, "7.0 SDDS", nullptr },
        { AAX_eStemFormat_7_1_SDDS, "7.1 SDDS", "7.1-sdds" },
        { AAX_eStemFormat_7_0_DTS, "7.0", "7.0" },
        { AAX_eStemFormat_7_1_DTS, "7.1", "7.1" },
        { AAX_eStemFormat_7_0_2, "7.0.2", "7.0.2" },
        { AAX_eStemFormat_7_1_2, "7.1.2", "7.1.2" },
        { AAX_eStemFormat_5_0_2, "5.0.2", nullptr },
        { AAX_eStemFormat_5_1_2, "5.1.2", "5.1.2" },
        { AAX_eStemFormat_5_0_4, "5.0.4", nullptr },
        { AAX_eStemFormat_5_1_4, "5.1.4", "5.1.4" },
        { AAX_eStemFormat_7_0_4, "7.0.4", nullptr },
        { AAX_eStemFormat_7_1_4, "7.1.4", "7.1.4" },
        { AAX_eStemFormat_7_0_6, "7.0.6", nullptr },
        { AAX_eStemFormat_7_1_6, "7.1.6", nullptr },
        { AAX_eStemFormat_9_0_4, "9.0.4", nullptr },
        { AAX_eStemFormat_9_1_4, "9.1.4", nullptr },
        { AAX_eStemFormat_9_0_6, "9.0.6", nullptr },
        { AAX_eStemFormat_9_1_6, "9.1.6", nullptr },
        { AAX_eStemFormat_Ambi_1_ACN, "ambisonic 1", nullptr },
        { AAX_eStemFormat_Ambi_2_ACN, "ambisonic 2", nullptr },
        { AAX_eStemFormat_Ambi_3_ACN, "ambisonic 3", nullptr },
        { AAX_eStemFormat_Ambi_4_ACN, "ambisonic 4", nullptr },
        { AAX_eStemFormat_Ambi_5_ACN, "ambisonic 5", nullptr },
        { AAX_eStemFormat_Ambi_6_ACN, "ambisonic 6", nullptr },
        { AAX_eStemFormat_Ambi_7_ACN, "ambisonic 7", nullptr },
    };
    return formats;
}

// Compares the whole 64-bit value, the width findProperty returns, so a number too large for the
// enum gives "unknown" instead of being cut down to some format.
std::string stemFormatName (std::int64_t format)
{
    // None and Any have no row in the table; without these two tests both would come out as
    // "unknown".
    if (format == AAX_eStemFormat_None)
        return "none";
    if (format == AAX_eStemFormat_Any)
        return "any";
    for (const auto& known : knownStemFormats())
        if (known.format == format)
            return known.name;
    return "unknown";
}

// Matches the layout column exactly, including case: "lcr" gives AAX_eStemFormat_LCR, but "LCR"
// gives AAX_eStemFormat_None, and so does "6.1", whose row has no layout.
AAX_EStemFormat stemFormatNamed (const std::string& layout)
{
    // Rows without a layout must be skipped before the comparison, because comparing a std::string
    // with a null pointer is undefined.
    for (const auto& known : knownStemFormats())
        if (known.layout != nullptr && layout == known.layout)
            return known.format;
    return AAX_eStemFormat_None;
}

// The SDK macro works the count out from the format value itself, so a format without a table row
// gets an answer too. The cast keeps only the low 32 bits, unlike stemFormatName.
int stemFormatChannels (std::int64_t format) { return (int) AAX_STEM_FORMAT_CHANNEL_COUNT ((std::int32_t) format); }

std::string propertyName (std::int32_t id)
{
    // Names and values both come from the SDK's enum.
#define NAMED(n)                                                                                                       \
    std::pair<std::int32_t, const char*> { AAX_eProperty_##n, #n }
    // NAMED pastes the prefix onto n for the value and turns n alone into the text, so a name the
    // SDK lacks fails to compile.
    static const std::vector<std::pair<std::int32_t, const char*>> names {
        NAMED (ManufacturerID),
        NAMED (ProductID),
        NAMED (PlugInID_Native),
        NAMED (PlugInID_AudioSuite),
        NAMED (PlugInID_TI),
        NAMED (PlugInID_NoProcessing),
        NAMED (PlugInID_Deprecated),
        NAMED (Deprecated_Plugin_List),
        NAMED (Related_DSP_Plugin_List),
        NAMED (Related_Native_Plugin_List),
        NAMED (Deprecated_DSP_Plugin_List),
        NAMED (PlugInID_ExternalProcessor),
        NAMED (ExternalProcessorTypeID),
        NAMED (NativeProcessProc),
        NAMED (NativeInstanceInitProc),
        NAMED (NativeBackgroundProc),
        NAMED (TIDLLFileName),
        NAMED (TIProcessProc),
        NAMED (TIInstanceInitProc),
        NAMED (TIBackgroundProc),
        NAMED (InputStemFormat),
        NAMED (OutputStemFormat),
        NAMED (DSP_AudioBufferLength),
        NAMED (LatencyContribution),
        NAMED (SampleRate),
        NAMED (CanBypass),
        NAMED (SideChainStemFormat),
        NAMED (TI_SharedCycleCount),
        NAMED (TI_InstanceCycleCount),
        NAMED (TI_MaxInstancesPerChip),
        NAMED (TI_ForceAllowChipSharing),
        NAMED (AlwaysBypass),
        NAMED (ShowInMenus),
        NAMED (HybridOutputStemFormat),
        NAMED (HybridInputStemFormat),
        NAMED (UsesRandomAccess),
        NAMED (RequiresAnalysis),
        NAMED (OptionalAnalysis),
        NAMED (AllowPreviewWithoutAnalysis),
        NAMED (DestinationTrack),
        NAMED (RequestsAllTrackData),
        NAMED (ContinuousOnly),
        NAMED (MultiInputModeOnly),
        NAMED (DisablePreview),
        NAMED (DoesntIncrOutputSample),
        NAMED (NumberOfInputs),
        NAMED (NumberOfOutputs),
        NAMED (DisableHandles),
        NAMED (SupportsSideChainInput),
        NAMED (NeedsOutputDithered),
        NAMED (DisableAudioSuiteReverse),
        NAMED (UsesClientGUI),
        NAMED (Meter_Type),
        NAMED (Meter_Orientation),
        NAMED (Meter_Ballistics),
        NAMED (Constraint_Location),
        NAMED (Constraint_Topology),
        NAMED (Constraint_NeverUnload),
        NAMED (Constraint_NeverCache),
        NAMED (Constraint_MultiMonoSupport),
        NAMED (SupportsSaveRestore),
        NAMED (UsesTransport),
        NAMED (StoreXMLPageTablesByEffect),
        NAMED (RequiresChunkCallsOnMainThread),
        NAMED (ObservesTransportState),
        NAMED (UsesTransportControl),
        NAMED (Constraint_AlwaysProcess),
        NAMED (Constraint_DoNotApplyDefaultSettings),
        NAMED (EnableHostDebugLogs),
    };
#undef NAMED
    const auto found = std::find_if (names.begin(), names.end(), [id] (const auto& n) { return n.first == id; });
    // end() has to be ruled out before `second` is read. An id without a row keeps its number, in
    // the form "property 12345".
    return found != names.end() ? found->second : "property " + std::to_string (id);
}

} // namespace kestrune::aax
