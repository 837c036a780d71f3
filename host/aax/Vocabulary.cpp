/*
 * Translates between the framework's channel sets and the numbers an AAX host compares, and puts
 * property numbers and four-character codes into words. One table of layouts serves both
 * directions: a set is looked up to find its format, a format to find its set. The functions keep
 * no state beyond that table, which is built on first use.
 */
#include "Vocabulary.h"

namespace kestrune::aax
{

// The second column is the index that goes into the format, not the row's position: 7.0.2 has
// index 20 yet stands before 7.1.2 with 13. Changing an index changes the number the host sees.
// The channel count comes from the set: "5.1" has index 6 and 6 channels, so its format is
// 0x00060006.
const std::vector<StemLayout>& candidateStemLayouts()
{
    using Set = juce::AudioChannelSet;
    // The 7.0 and 7.1 with rear surrounds are the framework's plain 7.0 and 7.1;
    // SDDS is the variant with front centres.
    static const std::vector<StemLayout> layouts {
        { "Mono",     0,  Set::mono() },
        { "Stereo",   1,  Set::stereo() },
        { "LCR",      2,  Set::createLCR() },
        { "LCRS",     3,  Set::createLCRS() },
        { "Quad",     4,  Set::quadraphonic() },
        { "5.0",      5,  Set::create5point0() },
        { "5.1",      6,  Set::create5point1() },
        { "6.0",      7,  Set::create6point0() },
        { "6.1",      8,  Set::create6point1() },
        { "7.0 SDDS", 9,  Set::create7point0SDDS() },
        { "7.1 SDDS", 10, Set::create7point1SDDS() },
        { "7.0",      11, Set::create7point0() },
        { "7.1",      12, Set::create7point1() },
        { "7.0.2",    20, Set::create7point0point2() },
        { "7.1.2",    13, Set::create7point1point2() },
        { "Ambi 1",   14, Set::ambisonic (1) },
        { "Ambi 2",   15, Set::ambisonic (2) },
        { "Ambi 3",   16, Set::ambisonic (3) },
        { "5.0.2",    21, Set::create5point0point2() },
        { "5.1.2",    22, Set::create5point1point2() },
        { "5.0.4",    23, Set::create5point0point4() },
        { "5.1.4",    24, Set::create5point1point4() },
        { "7.0.4",    25, Set::create7point0point4() },
        { "7.1.4",    26, Set::create7point1point4() },
        { "7.0.6",    27, Set::create7point0point6() },
        { "7.1.6",    28, Set::create7point1point6() },
        { "9.0.4",    29, Set::create9point0point4() },
        { "9.1.4",    30, Set::create9point1point4() },
        { "9.0.6",    31, Set::create9point0point6() },
        { "9.1.6",    32, Set::create9point1point6() },
        { "Ambi 4",   33, Set::ambisonic (4) },
        { "Ambi 5",   34, Set::ambisonic (5) },
        { "Ambi 6",   35, Set::ambisonic (6) },
        { "Ambi 7",   36, Set::ambisonic (7) },
    };
    return layouts;
}

// A disabled set is answered before the search and gives stemNone, which is a valid answer.
// Nullopt means a set with channels but without a row, so callers can tell the two apart.
std::optional<StemFormat> stemFormatForSet (const juce::AudioChannelSet& set)
{
    if (set.isDisabled())
        return stemNone;

    for (const auto& layout : candidateStemLayouts())
        if (layout.set == set)
            return layout.format();

    return std::nullopt;
}

// Index and channel count must both match: 0x00060006 finds 5.1, but 0x00060005 finds nothing.
// stemNone has no row and so comes back as a disabled set, the reverse of stemFormatForSet; an
// unknown format gives the same result.
juce::AudioChannelSet setForStemFormat (StemFormat format)
{
    for (const auto& layout : candidateStemLayouts())
        if (layout.format() == format)
            return layout.set;

    return juce::AudioChannelSet::disabled();
}

const char* propertyName (PropertyValue id)
{
    // The enum has a fixed underlying type, so casting a number without an enumerator is well
    // defined; it matches no case and falls through to "unknown".
    switch ((Property) id)
    {
        case Property::manufacturerId:         return "manufacturer ID";
        case Property::productId:              return "product ID";
        case Property::pluginIdNative:         return "plug-in ID, native";
        case Property::pluginIdAudioSuite:     return "plug-in ID, AudioSuite";
        case Property::inputStemFormat:        return "input stem format";
        case Property::outputStemFormat:       return "output stem format";
        case Property::canBypass:              return "can bypass";
        case Property::supportsSideChainInput: return "supports side-chain input";
        case Property::usesClientGui:          return "uses host's generic GUI";
        case Property::multiMonoSupport:       return "multi-mono support";
        case Property::observesTransportState: return "observes transport state";
        case Property::alwaysProcess:          return "always process (no dynamic processing)";
    }
    return "unknown";
}

// Shifts of 24, 16, 8 and 0 pick the bytes from the top down: 0x656c636b reads "elck". Bytes are
// taken as they are, with no switch to hex for unprintable ones.
juce::String fourCharText (std::uint32_t code)
{
    juce::String text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text += (juce::juce_wchar) ((code >> shift) & 0xffu);
    return text;
}

} // namespace kestrune::aax
