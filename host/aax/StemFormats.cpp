/*
 * Turns the SDK's numeric stem formats and property IDs into readable text, and a stem format into
 * its channel count. Both kinds of name come from fixed tables built on first use and searched
 * from the front; the channel count is worked out from the number itself. An unlisted value is no
 * error: it gets a fallback text.
 */
#include "StemFormats.h"

#include <algorithm>
#include <utility>

namespace kestrune::aax
{

// A function-local static is built once, on the first call, even when threads race for it, and
// lives until the program ends. Callers may therefore keep the reference and the name pointers.
// The order of the rows is the order in which a caller walking the list sees them.
const std::vector<StemFormatName>& knownStemFormats()
{
    static const std::vector<StemFormatName> formats {
        { AAX_eStemFormat_Mono, "mono" },         { AAX_eStemFormat_Stereo, "stereo" },
        { AAX_eStemFormat_LCR, "LCR" },           { AAX_eStemFormat_LCRS, "LCRS" },
        { AAX_eStemFormat_Quad, "quad" },         { AAX_eStemFormat_5_0, "5.0" },
        { AAX_eStemFormat_5_1, "5.1" },           { AAX_eStemFormat_6_0, "6.0" },
        { AAX_eStemFormat_6_1, "6.1" },           { AAX_eStemFormat_7_0_SDDS, "7.0 SDDS" },
        { AAX_eStemFormat_7_1_SDDS, "7.1 SDDS" }, { AAX_eStemFormat_7_0_DTS, "7.0" },
        { AAX_eStemFormat_7_1_DTS, "7.1" },       { AAX_eStemFormat_7_0_2, "7.0.2" },
        { AAX_eStemFormat_7_1_2, "7.1.2" },       { AAX_eStemFormat_5_0_2, "5.0.2" },
        { AAX_eStemFormat_5_1_2, "5.1.2" },       { AAX_eStemFormat_5_0_4, "5.0.4" },
        { AAX_eStemFormat_5_1_4, "5.1.4" },       { AAX_eStemFormat_7_0_4, "7.0.4" },
        { AAX_eStemFormat_7_1_4, "7.1.4" },       { AAX_eStemFormat_7_0_6, "7.0.6" },
        { AAX_eStemFormat_7_1_6, "7.1.6" },       { AAX_eStemFormat_9_0_4, "9.0.4" },
        { AAX_eStemFormat_9_1_4, "9.1.4" },       { AAX_eStemFormat_9_0_6, "9.0.6" },
        { AAX_eStemFormat_9_1_6, "9.1.6" },       { AAX_eStemFormat_Ambi_1_ACN, "ambisonic 1" },
        { AAX_eStemFormat_Ambi_2_ACN, "ambisonic 2" }, { AAX_eStemFormat_Ambi_3_ACN, "ambisonic 3" },
        { AAX_eStemFormat_Ambi_4_ACN, "ambisonic 4" }, { AAX_eStemFormat_Ambi_5_ACN, "ambisonic 5" },
        { AAX_eStemFormat_Ambi_6_ACN, "ambisonic 6" }, { AAX_eStemFormat_Ambi_7_ACN, "ambisonic 7" },
    };
    return formats;
}

// None and Any are tested first because the table has no rows for them; without these lines both
// would come out as "unknown". The comparison is made in 64 bits, so a value too large for the
// enum can't be cut down to one that happens to match.
std::string stemFormatName (std::int64_t format)
{
    if (format == AAX_eStemFormat_None)
        return "none";
    if (format == AAX_eStemFormat_Any)
        return "any";
    for (const auto& known : knownStemFormats())
        if (known.format == format)
            return known.name;
    return "unknown";
}

// The SDK's macro takes the count from the low 16 bits of the format, so no table row is needed:
// 5.1 is 0x00060006, index 6 above and 6 channels below, and gives 6. The argument is narrowed to
// 32 bits first, unlike in stemFormatName.
int stemFormatChannels (std::int64_t format)
{
    return (int) AAX_STEM_FORMAT_CHANNEL_COUNT ((std::int32_t) format);
}

// Text for a property ID, with a fallback that keeps the number: an ID without a row, say 9999,
// becomes "property 9999", so a reader can still look it up. To name another property, add a row
// with its SDK name minus the AAX_eProperty_ prefix; a misspelt one fails to compile.
std::string propertyName (std::int32_t id)
{
    // Names and values both come from the SDK's enum.
   #define NAMED(n) std::pair<std::int32_t, const char*> { AAX_eProperty_##n, #n }
    // NAMED uses its argument twice: NAMED (CanBypass) becomes the pair of AAX_eProperty_CanBypass
    // and "CanBypass", so number and text can't drift apart.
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
    // A linear search that stops at the first hit: if two enum names share a value, the row
    // further up decides the text.
    const auto found = std::find_if (names.begin(), names.end(), [id] (const auto& n) { return n.first == id; });
    return found != names.end() ? found->second : "property " + std::to_string (id);
}

} // namespace kestrune::aax
