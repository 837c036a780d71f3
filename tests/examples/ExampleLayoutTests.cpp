// The writer library declares the region in C of its own: what C (and C++)
// make of it must be what RegionFormat.h pins, word for word, and the pattern
// the example writes must be the one the tools and tests read.
#include "kestrune_writer.h"

#include "ExampleLayout.h"
#include "RegionFormat.h"
#include "TestPattern.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
using Header = kestrune::MonitorShmHeader;

// Copies the float's bytes into an integer, so two samples compare equal only when every bit
// matches. Comparing as floats would let 0.0 pass for -0.0 and would fail a NaN against itself.
std::uint32_t bitsOf (float sample)
{
    std::uint32_t bits = 0;
    std::memcpy (&bits, &sample, sizeof bits);
    return bits;
}
}

TEST (ExampleWriter, DeclaresTheRegionAsRegionFormatPinsIt)
{
    // Filled in by code compiled as C, so the checks below set the C compiler's layout against the
    // offsets and sizes this C++ file works out for itself.
    const ExampleLayout c = exampleLayout();
    // Index i must mean the same word in names, offsets, widths and the probe's two lists. A word
    // added to the header goes into all of them at the same place, or the loop compares unrelated
    // words.
    const char* names[] = {
        "magic", "version",       "channels", "capacityFrames", "hostSampleRate",  "hostBlockSize",
        "flags", "underrunCount", "writePos", "readPos",        "hostHeartbeatNs", "appHeartbeatNs"
    };
    const std::size_t offsets[] = { offsetof (Header, magic),           offsetof (Header, version),
                                    offsetof (Header, channels),        offsetof (Header, capacityFrames),
                                    offsetof (Header, hostSampleRate),  offsetof (Header, hostBlockSize),
                                    offsetof (Header, flags),           offsetof (Header, underrunCount),
                                    offsetof (Header, writePos),        offsetof (Header, readPos),
                                    offsetof (Header, hostHeartbeatNs), offsetof (Header, appHeartbeatNs) };
    const std::size_t widths[] = { sizeof (Header::magic),           sizeof (Header::version),
                                   sizeof (Header::channels),        sizeof (Header::capacityFrames),
                                   sizeof (Header::hostSampleRate),  sizeof (Header::hostBlockSize),
                                   sizeof (Header::flags),           sizeof (Header::underrunCount),
                                   sizeof (Header::writePos),        sizeof (Header::readPos),
                                   sizeof (Header::hostHeartbeatNs), sizeof (Header::appHeartbeatNs) };
    // Breaks the build when the list of offsets and the shared word count part ways, since that
    // count alone bounds the loop below. Names and widths must be kept at the same length.
    static_assert (sizeof offsets / sizeof offsets[0] == exampleHeaderWords);

    for (std::size_t i = 0; i < exampleHeaderWords; ++i)
    {
        EXPECT_EQ (c.offsets[i], offsets[i]) << names[i] << "'s offset";
        EXPECT_EQ (c.widths[i], widths[i]) << names[i] << "'s width";
    }
    EXPECT_EQ (c.reservedOffset, offsetof (Header, reserved));
    EXPECT_EQ (c.headerSize, kestrune::headerBytes);
    // The header's size and the ring's start are both held to headerBytes, so the ring begins
    // right behind the header with no gap.
    EXPECT_EQ (c.ringOffset, kestrune::headerBytes);
    EXPECT_EQ (c.regionSize, kestrune::regionBytes);
    EXPECT_EQ (c.ringFrames, kestrune::ringFrames);
    EXPECT_EQ (c.maxChannels, kestrune::maxChannels);
    EXPECT_EQ (c.hostLive, kestrune::hostLive);
    EXPECT_EQ (c.appLive, kestrune::appLive);
    // The values in c show only what C makes of kw_header; here the same declaration is measured
    // as compiled by C++. The last listed word's offset also shows a shift among the words before
    // it.
    EXPECT_EQ (sizeof (kw_header), sizeof (Header)) << "as C++ too";
    EXPECT_EQ (offsetof (kw_header, appHeartbeatNs), offsetof (Header, appHeartbeatNs)) << "as C++ too";
}

TEST (ExampleWriter, WritesTheNumberedPatternTheChecksRead)
{
    // Around the ring's length, the pattern's period and far beyond both;
    // channels past 15 wrap as the pattern's channel number does.
    const std::uint64_t positions[] = { 0,
                                        1,
                                        8191,
                                        8192,
                                        8193,
                                        kestrune::companion::patternPeriod - 1,
                                        kestrune::companion::patternPeriod,
                                        kestrune::companion::patternPeriod + 1,
                                        (1ull << 40) + 5,
                                        ~0ull };
    // Ten positions by 18 channels give 180 comparisons. The position (1ull << 40) + 5 would
    // become 5 if either side cut it to 32 bits, and ~0ull is the largest a 64-bit position can
    // hold.
    for (const auto position : positions)
        for (std::uint32_t channel = 0; channel < 18; ++channel)
            EXPECT_EQ (bitsOf (examplePatternSample (position, channel)),
                       bitsOf (kestrune::companion::patternSample (position, channel)))
                << "position " << position << ", channel " << channel;
}
