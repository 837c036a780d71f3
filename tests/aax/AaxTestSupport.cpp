/*
 * Loads the built AAX module for the test run, makes instances from it, and works out which ring
 * channel belongs to each track channel. For the last, ringChannelOfTrack has aaxSpeakerOrder read
 * JUCE's client source as text, turn the identifiers found there into enum values through two
 * tables, and then looks each speaker up in the ring layout. Failures on that path come back as an
 * empty vector with `error` set. The module exists only between the environment's SetUp and
 * TearDown, so instances must be made and released within that span.
 */
#include "AaxTestSupport.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace kestrune::test
{

namespace
{
// Owns the module; null before SetUp and after TearDown.
std::unique_ptr<aax::Module> loaded;

struct ModuleEnvironment final : ::testing::Environment
{
    void SetUp() override
    {
        aax::LoadError error;
        loaded = aax::Module::load (aax::builtModulePath(), error);
        // A fatal failure here makes GoogleTest skip the tests, so none of them reaches aaxModule
        // with a null module.
        ASSERT_NE (loaded, nullptr) << error.message;
    }
    void TearDown() override { loaded.reset(); }
};

template <typename T>
struct Named
{
    const char* name;
    T value;
};

// Identifiers as they are spelled in the SDK and in JUCE, to read JUCE's table.
#define NAMED_STEM(x)                                                                                                  \
    Named<AAX_EStemFormat> { #x, AAX_eStemFormat_##x }
// The macro's argument gives both halves: 5_1 becomes the text "5_1" and the enumerator
// AAX_eStemFormat_5_1. The text must equal what the entry pattern captures after the prefix. A
// stem missing here is passed over, and asking for it ends in the "no entry" error.
const Named<AAX_EStemFormat> stemIdentifiers[] = {
    NAMED_STEM (Mono),     NAMED_STEM (Stereo),  NAMED_STEM (LCR),     NAMED_STEM (LCRS),  NAMED_STEM (Quad),
    NAMED_STEM (5_0),      NAMED_STEM (5_1),     NAMED_STEM (6_0),     NAMED_STEM (6_1),   NAMED_STEM (7_0_SDDS),
    NAMED_STEM (7_1_SDDS), NAMED_STEM (7_0_DTS), NAMED_STEM (7_1_DTS), NAMED_STEM (7_0_2), NAMED_STEM (7_1_2),
    NAMED_STEM (5_0_2),    NAMED_STEM (5_1_2),   NAMED_STEM (5_0_4),   NAMED_STEM (5_1_4), NAMED_STEM (7_0_4),
    NAMED_STEM (7_1_4),
};
#undef NAMED_STEM
using Set = juce::AudioChannelSet;
#define NAMED_TYPE(x)                                                                                                  \
    Named<Set::ChannelType> { #x, Set::x }
// Unlike an unlisted stem, an unlisted speaker in the wanted entry is an error: leaving it out
// would shift every channel after it.
const Named<Set::ChannelType> typeIdentifiers[] = {
    NAMED_TYPE (left),
    NAMED_TYPE (right),
    NAMED_TYPE (centre),
    NAMED_TYPE (LFE),
    NAMED_TYPE (leftSurround),
    NAMED_TYPE (rightSurround),
    NAMED_TYPE (leftCentre),
    NAMED_TYPE (rightCentre),
    NAMED_TYPE (centreSurround),
    NAMED_TYPE (leftSurroundSide),
    NAMED_TYPE (rightSurroundSide),
    NAMED_TYPE (leftSurroundRear),
    NAMED_TYPE (rightSurroundRear),
    NAMED_TYPE (topFrontLeft),
    NAMED_TYPE (topFrontRight),
    NAMED_TYPE (topRearLeft),
    NAMED_TYPE (topRearRight),
    NAMED_TYPE (topSideLeft),
    NAMED_TYPE (topSideRight),
    NAMED_TYPE (wideLeft),
    NAMED_TYPE (wideRight),
};
#undef NAMED_TYPE

// Exact, case-sensitive match. The result points into the static table, so it stays valid; null
// means the name is not listed.
template <typename T, std::size_t n>
const T* lookUp (const Named<T> (&table)[n], const std::string& name)
{
    for (const auto& entry : table)
        if (name == entry.name)
            return &entry.value;
    return nullptr;
}

// The speaker order of `format` in JUCE's aaxChannelOrder table.
std::vector<Set::ChannelType> aaxSpeakerOrder (AAX_EStemFormat format, const std::string& clientSource,
                                               std::string& error)
{
    std::ifstream file (clientSource);
    if (! file)
    {
        error =
            "cannot read JUCE's AAX client source " + clientSource + " (its channel-order table is read from there)";
        return {};
    }
    std::stringstream text;
    text << file.rdbuf();
    const auto source = text.str();
    const auto tableStart = source.find ("aaxChannelOrder[] =");
    if (tableStart == std::string::npos)
    {
        error = "no aaxChannelOrder table in " + clientSource;
        return {};
    }
    // Cuts the text at the first "};" so that entries of later tables can not match. Without one,
    // the count is still past the end and substr stops at the end of the text.
    const auto table = source.substr (tableStart, source.find ("};", tableStart) - tableStart);
    // From "{ AAX_eStemFormat_Stereo, { AudioChannelSet::left, AudioChannelSet::right } }" group 1
    // is "Stereo" and group 2 the text between the inner braces, which may span lines.
    const std::regex entry (R"(\{\s*AAX_eStemFormat_(\w+)\s*,\s*\{([^}]*)\}\s*\})");
    const std::regex speaker (R"(AudioChannelSet::(\w+))");
    for (std::sregex_iterator it (table.begin(), table.end(), entry), end; it != end; ++it)
    {
        const auto* stem = lookUp (stemIdentifiers, (*it)[1].str());
        if (stem == nullptr || *stem != format)
            continue;
        std::vector<Set::ChannelType> order;
        // Kept in a named string because the iterator below refers into it; a temporary would be
        // gone before the loop ran.
        const auto speakers = (*it)[2].str();
        for (std::sregex_iterator s (speakers.begin(), speakers.end(), speaker); s != end; ++s)
        {
            const auto* type = lookUp (typeIdentifiers, (*s)[1].str());
            if (type == nullptr)
            {
                error = "unknown channel type " + (*s)[1].str();
                return {};
            }
            order.push_back (*type);
        }
        return order;
    }
    error = "JUCE's table has no entry for stem format " + std::to_string ((int) format);
    return {};
}

}

// Dereferences without a check, so it may be called only while the module is loaded, not from
// static initialisers.
aax::Module& aaxModule() { return *loaded; }

// Loaded for the whole run, as a host loads its plug-ins once at start-up.
[[maybe_unused]] static auto* const environment = ::testing::AddGlobalTestEnvironment (new ModuleEnvironment);

std::unique_ptr<aax::Instance> makeInstance (AAX_EStemFormat format, double rate, int maxBlock)
{
    aax::InstanceSetup setup;
    setup.stemFormat = format;
    setup.sampleRate = rate;
    setup.maxBlock = maxBlock;
    return makeInstance (setup);
}

std::unique_ptr<aax::Instance> makeInstance (const aax::InstanceSetup& setup)
{
    std::string error;
    auto instance = aax::Instance::create (aaxModule(), setup, error);
    // EXPECT rather than ASSERT, which can not be used in a function that returns a value. The
    // null pointer still reaches the caller, who must check it before use.
    EXPECT_NE (instance, nullptr) << error;
    return instance;
}

aax::PlaybackOptions pacedUntilStopped (int block, std::int64_t keepFrames)
{
    // Only the block size and the frames to keep are set; pace and length are left to the defaults
    // of PlaybackOptions.
    aax::PlaybackOptions options;
    options.maxBlock = block;
    options.captureFrames = keepFrames;
    return options;
}

std::vector<int> ringChannelOfTrack (AAX_EStemFormat format, const juce::AudioChannelSet& ringLayout,
                                     std::string& error, const std::string& clientSource)
{
    const auto order = aaxSpeakerOrder (format, clientSource, error);
    if (order.empty())
        return {}; // error says why: the table's own cause, not a size
    std::vector<int> ring;
    for (auto type : order)
    {
        // The position in `ring` is the track channel, the value the ring channel: a table order
        // of left, centre, right against a layout of left, right, centre gives 0, 2, 1.
        const int k = ringLayout.getChannelIndexForType (type);
        if (k < 0)
        {
            error = "the ring layout has no " + Set::getChannelTypeName (type).toStdString();
            return {};
        }
        ring.push_back (k);
    }
    // The lookups above can not see layout channels that the table lacks: a stereo entry finds
    // left and right in a 5.1 layout too, and only 2 against 6 gives the mismatch away.
    if ((int) ring.size() != ringLayout.size())
    {
        error = "JUCE's table has " + std::to_string (ring.size()) + " channels for this stem format, the layout "
                + std::to_string (ringLayout.size());
        return {};
    }
    return ring;
}

} // namespace kestrune::test
