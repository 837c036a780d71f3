#include "RegionSeeding.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrune::fuzz
{

namespace
{
std::uint32_t mixed (std::uint32_t seed, std::size_t i)
{
    std::uint32_t x = seed ^ (std::uint32_t) i * 0x9E3779B1u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return x;
}

// Distinct words everywhere, so a sample from the wrong place shows; any
// bit pattern, since NaNs, infinities and denormals must pass unchanged.
void fillRing (float* ring, std::size_t first, std::size_t count, std::uint32_t seed)
{
    for (std::size_t i = first; i < first + count; ++i)
    {
        const auto bits = mixed (seed, i);
        std::memcpy (ring + i, &bits, sizeof bits);
    }
}

// The whole ring, refilled for every input: one image made once, turned
// into another by the input's word. A word xor-ed into distinct words
// leaves them distinct, and the whole pass is a streaming loop.
std::uint32_t ringImage[ringSamples];

const std::uint32_t* madeRingImage()
{
    for (std::size_t i = 0; i < ringSamples; ++i)
        ringImage[i] = mixed (0, i);
    return ringImage;
}

// The ring is the link's file mapping, which AddressSanitizer does not
// track, and both arrays are aligned words: the sanitizers' checks on
// every word would find nothing here and keep the loop from vectorising.
__attribute__ ((no_sanitize ("address", "undefined"))) void xorInto (std::uint32_t* out, const std::uint32_t* image,
                                                                     std::uint32_t seed)
{
    for (std::size_t i = 0; i < ringSamples; ++i)
        out[i] = image[i] ^ seed;
}

void fillWholeRing (float* ring, std::uint32_t seed)
{
    static const std::uint32_t* const image = madeRingImage();
    xorInto (reinterpret_cast<std::uint32_t*> (ring), image, seed);
}

// The reading rule turns on how far the writer is ahead, so land on the
// edges (empty, a ring ahead, one more) as often as anywhere else.
std::uint64_t pickWritePos (FuzzedDataProvider& in, const MonitorShmHeader& h)
{
    const auto read = h.readPos.load();
    const auto slots = (std::int64_t) std::min (h.capacityFrames.load(), ringFrames);
    switch (in.ConsumeIntegralInRange (0, 3))
    {
        case 0: return in.ConsumeIntegral<std::uint64_t>();
        case 1: return read + (std::uint64_t) in.ConsumeIntegralInRange<std::int64_t> (-20000, 20000);
        case 3: return read + (std::uint64_t) in.ConsumeIntegralInRange<std::int64_t> (-2, 40);
        default: return read + (std::uint64_t) (slots + in.ConsumeIntegralInRange<std::int64_t> (-2, 2));
    }
}

std::uint32_t pickChannels (FuzzedDataProvider& in)
{
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t> (0, 20) : in.ConsumeIntegral<std::uint32_t>();
}

std::uint32_t pickCapacity (FuzzedDataProvider& in)
{
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t> (0, 10000) : in.ConsumeIntegral<std::uint32_t>();
}
}

void seedRegion (FuzzedDataProvider& in, MonitorShmHeader& h, float* ring)
{
    std::memset (static_cast<void*> (&h), 0, headerBytes);
    fillWholeRing (ring, in.ConsumeIntegral<std::uint32_t>());
    h.magic = in.ConsumeIntegral<std::uint32_t>();
    h.version = in.ConsumeIntegral<std::uint32_t>();
    h.channels = pickChannels (in);
    h.capacityFrames = pickCapacity (in);
    h.hostSampleRate = in.ConsumeIntegral<std::uint32_t>();
    h.hostBlockSize = in.ConsumeIntegral<std::uint32_t>();
    h.flags = in.ConsumeIntegral<std::uint32_t>();
    h.underrunCount = in.ConsumeIntegral<std::uint32_t>();
    h.readPos = in.ConsumeIntegral<std::uint64_t>();
    h.writePos = pickWritePos (in, h);
    h.hostHeartbeatNs = in.ConsumeIntegral<std::uint64_t>();
    h.appHeartbeatNs = in.ConsumeIntegral<std::uint64_t>();
    for (int chunks = in.ConsumeIntegralInRange (0, 3); chunks > 0; --chunks)
        writeRing (in, ring);
}

void writeField (FuzzedDataProvider& in, MonitorShmHeader& h, std::uint64_t now)
{
    switch (in.ConsumeIntegralInRange (0, 11))
    {
        case 0: h.magic = in.ConsumeIntegral<std::uint32_t>(); break;
        case 1: h.version = in.ConsumeIntegral<std::uint32_t>(); break;
        case 2: h.channels = pickChannels (in); break;
        case 3: h.capacityFrames = pickCapacity (in); break;
        case 4: h.hostSampleRate = in.ConsumeIntegral<std::uint32_t>(); break;
        case 5: h.hostBlockSize = in.ConsumeIntegral<std::uint32_t>(); break;
        case 6: h.flags = in.ConsumeIntegral<std::uint32_t>(); break;
        case 7: h.underrunCount = in.ConsumeIntegral<std::uint32_t>(); break;
        case 8: h.writePos = pickWritePos (in, h); break;
        case 9: h.readPos = in.ConsumeIntegral<std::uint64_t>(); break;
        case 10: h.hostHeartbeatNs = in.ConsumeIntegral<std::uint64_t>(); break;
        default:
            // Near the plug-in's clock as often as anywhere.
            h.appHeartbeatNs =
                in.ConsumeBool()
                    ? in.ConsumeIntegral<std::uint64_t>()
                    : now + (std::uint64_t) in.ConsumeIntegralInRange<std::int64_t> (-4000000000, 4000000000);
            break;
    }
}

void writeRing (FuzzedDataProvider& in, float* ring)
{
    const auto first = in.ConsumeIntegralInRange<std::size_t> (0, ringSamples - 1);
    const auto count = std::min (in.ConsumeIntegralInRange<std::size_t> (0, 4096), ringSamples - first);
    fillRing (ring, first, count, in.ConsumeIntegral<std::uint32_t>());
}

} // namespace kestrune::fuzz
