#pragma once
// The words a scanning AAX host and a plug-in exchange, as far as the scan
// stand-in needs them: stem formats, property numbers, result codes. Our own
// names; only the numbers are the host's, because the host compares numbers.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune::aax
{

using Result = std::int32_t;
using TypeId = std::uint32_t;
using PropertyValue = std::int32_t;
using StemFormat = std::uint32_t;

inline constexpr Result resultSuccess = 0;
inline constexpr Result resultNullObject = -20004;

// A stem format carries the layout's index in the upper and its channel count
// in the lower 16 bits.
constexpr StemFormat makeStemFormat (std::uint32_t index, std::uint32_t channels) { return (index << 16) | (channels & 0xffffu); }
constexpr std::uint32_t stemIndex (StemFormat format) { return format >> 16; }
constexpr std::uint32_t stemChannels (StemFormat format) { return format & 0xffffu; }

// What a main bus without channels is given: no layout index, no channels.
inline constexpr StemFormat stemNone = makeStemFormat (0xffffu, 0);
// What a channel set without a stem format of its own is given.
inline constexpr StemFormat stemUnknown = 0x7fffffffu;

struct StemLayout
{
    const char* name;
    std::uint32_t index;
    juce::AudioChannelSet set; // the framework's channel set for this stem
    StemFormat format() const { return makeStemFormat (index, (std::uint32_t) set.size()); }
};

// Every stem format the framework's AAX layer tries, in the order it tries them.
const std::vector<StemLayout>& candidateStemLayouts();

// The framework's mapping in both directions; a set or format it does not know
// maps to nothing.
std::optional<StemFormat> stemFormatForSet (const juce::AudioChannelSet& set);
juce::AudioChannelSet setForStemFormat (StemFormat format);

enum class Property : std::int32_t
{
    manufacturerId = 11,
    productId = 12,
    pluginIdNative = 13,
    pluginIdAudioSuite = 14,
    inputStemFormat = 51,
    outputStemFormat = 52,
    canBypass = 60,
    supportsSideChainInput = 116,
    usesClientGui = 151,
    multiMonoSupport = 304,
    observesTransportState = 309,
    alwaysProcess = 351,
};

const char* propertyName (PropertyValue id);

enum class ProcPtr
{
    createEffectGui,
    createEffectParameters,
};

enum class ResourceType
{
    pageTableFile,
    pageTableDirectory,
};

enum class MidiNodeKind
{
    localInput,
    localOutput,
};

// Four characters, first in the most significant byte.
juce::String fourCharText (std::uint32_t code);

} // namespace kestrune::aax
