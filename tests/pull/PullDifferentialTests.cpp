// pullPlanar against the literal frame-by-frame form, on header states drawn
// from tables of the awkward values: both must leave identical bits in every
// output sample (written or not, and in guard zones around each channel), the
// same positions and counters, and the same heartbeat behaviour. Every case
// runs through the copy the audio path takes and through each copy tier this
// machine has, which the widest one would otherwise hide.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MonitorShmHost.h"
#include "PlanarCopy.h"
#include "ReferencePull.h"
#include "RegionFixture.h"

namespace kestrune::test
{
namespace
{
constexpr int maxOutputs = 24; // above the 16 the ring carries
constexpr int maxFrames = 10240; // above a whole ring
constexpr int guard = 16; // samples before and after every channel
// A multiple of 16 floats, so that channels can share their offset within a
// cache line, as those of one host buffer do.
constexpr int channelSpan = (guard + 16 + maxFrames + guard + 15) / 16 * 16;

struct HeaderState
{
    std::uint32_t capacity = ringFrames;
    std::uint32_t channels = 2;
    std::uint64_t writePos = 0;
    std::uint64_t readPos = 0;
    std::uint32_t underruns = 0;
};

struct Case
{
    HeaderState header;
    int numChannels = 2;
    int numFrames = 64;
    std::uint32_t nullMask = 0; // bit k: output k is a null pointer
    bool nullArray = false;
    int misalign = 0; // floats by which the channels are shifted off 64-byte alignment
    bool scatter = false; // each channel shifted differently

    std::string describe() const
    {
        std::ostringstream out;
        out << "capacity " << header.capacity << ", channels " << header.channels << ", writePos " << header.writePos
            << ", readPos " << header.readPos << ", underruns " << header.underruns << ", outputs " << numChannels
            << ", frames " << numFrames << ", null mask 0x" << std::hex << nullMask << std::dec
            << (nullArray ? ", null array" : "") << ", misalign " << misalign << (scatter ? " scattered" : "");
        return out.str();
    }
};

struct Outcome
{
    std::uint64_t writePos, readPos;
    std::uint32_t underruns, channels, capacity, flags;
    bool stamped;

    bool operator== (const Outcome& o) const
    {
        return writePos == o.writePos && readPos == o.readPos && underruns == o.underruns && channels == o.channels
               && capacity == o.capacity && flags == o.flags && stamped == o.stamped;
    }
};

std::ostream& operator<< (std::ostream& out, const Outcome& o)
{
    return out << "{writePos " << o.writePos << ", readPos " << o.readPos << ", underruns " << o.underruns
               << ", channels " << o.channels << ", capacity " << o.capacity << ", flags " << o.flags << ", stamped "
               << o.stamped << "}";
}

// Output channels with a distinct sentinel bit pattern in every sample.
constexpr std::size_t storageFloats = (std::size_t) maxOutputs * channelSpan;

// Output channels with a distinct sentinel bit pattern in every sample, in
// one 64-byte aligned block.
class Outputs
{
public:
    Outputs()
        : sentinel (storageFloats),
          storage (static_cast<float*> (std::aligned_alloc (64, storageFloats * sizeof (float))))
    {
        for (std::size_t i = 0; i < storageFloats; ++i)
        {
            const std::uint32_t bits = 0x7fa00000u ^ (std::uint32_t) (i * 2654435761u >> 11);
            std::memcpy (&sentinel[i], &bits, sizeof bits);
        }
    }

    float* const* prepare (const Case& c)
    {
        std::memcpy (storage.get(), sentinel.data(), storageFloats * sizeof (float));
        for (int k = 0; k < maxOutputs; ++k)
            pointers[k] =
                (c.nullMask >> k) & 1u ? nullptr : storage.get() + (std::size_t) k * channelSpan + shift (c, k);
        return c.nullArray ? nullptr : pointers;
    }

    // Every output's span, guards included.
    const float* spans() const { return storage.get(); }

private:
    // Where sample 0 of output k lies, from the start of its span.
    static int shift (const Case& c, int k) { return guard + (c.misalign + (c.scatter ? 5 * k : 0)) % 16; }

    struct Free
    {
        void operator() (float* p) const { std::free (p); }
    };

    std::vector<float> sentinel;
    std::unique_ptr<float[], Free> storage;
    float* pointers[maxOutputs] {};
};

void applyHeader (MonitorShmHeader& h, const HeaderState& s)
{
    h.capacityFrames.store (s.capacity);
    h.channels.store (s.channels);
    h.writePos.store (s.writePos);
    h.readPos.store (s.readPos);
    h.underrunCount.store (s.underruns);
    h.flags.store (0);
    h.hostHeartbeatNs.store (0);
}

Outcome readOutcome (const MonitorShmHeader& h)
{
    return { h.writePos.load(),       h.readPos.load(), h.underrunCount.load(),       h.channels.load(),
             h.capacityFrames.load(), h.flags.load(),   h.hostHeartbeatNs.load() != 0 };
}

// Where two output storages first differ.
std::string firstDifference (const float* a, const float* b)
{
    if (std::memcmp (a, b, storageFloats * sizeof (float)) == 0)
        return {};
    for (std::size_t i = 0;; ++i)
        if (std::memcmp (a + i, b + i, sizeof (float)) != 0)
        {
            std::uint32_t x, y;
            std::memcpy (&x, a + i, 4);
            std::memcpy (&y, b + i, 4);
            std::ostringstream out;
            out << "output span " << i / channelSpan << ", float " << i % channelSpan << ": pullPlanar 0x" << std::hex
                << x << ", oracle 0x" << y;
            return out.str();
        }
}

class CaseMaker
{
public:
    explicit CaseMaker (std::uint64_t seed) : rng (seed) {}

    template <typename T, std::size_t N>
    T pick (const T (&table)[N])
    {
        return table[below (N)];
    }

    std::uint64_t below (std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
    std::uint64_t any() { return rng(); }

    // A read position from a table of awkward places; `slots` (>0) is the
    // ring's slot count, so the block can be made to straddle its end.
    std::uint64_t readPosition (std::uint64_t slots, int numFrames)
    {
        const std::uint64_t reach = (std::uint64_t) std::max (numFrames, 1) + 2;
        std::uint64_t base = 0;
        switch (below (6))
        {
            case 0: base = below (3 * slots); break;
            case 1: base = (1ull << 32) - below (2 * reach); break;
            case 2: base = (1ull << 32) + below (2 * reach); break;
            case 3: base = std::numeric_limits<std::uint64_t>::max() - below (2 * reach); break;
            case 4: base = any(); break;
            default: base = (1ull << 40) + 12345; break;
        }
        if (below (2) == 0)
        {
            // Move to `d` slots before a wrap point (or exactly on one).
            const std::uint64_t d = below (std::min<std::uint64_t> (reach, slots) + 1);
            const std::uint64_t target = (slots - d % slots) % slots;
            base = base - base % slots + target;
        }
        return base;
    }

    std::uint64_t writePosition (std::uint64_t readPos, std::uint64_t slots, int relation)
    {
        switch (relation)
        {
            case 0: return readPos - 1 - below (300); // behind
            case 1: return readPos; // nothing buffered
            case 2: return readPos + 1 + below (slots > 1 ? slots - 1 : 1); // partly full
            case 3: return readPos + slots; // exactly a ring ahead
            case 4: return readPos + slots + 1; // one frame too far
            case 5: return readPos + slots + 1 + below (1ull << 40); // far too far
            case 6: return readPos + 1 + below (40); // a few frames
            default: return any();
        }
    }

    Case make (std::uint32_t capacity, std::uint32_t channels, int relation)
    {
        static constexpr int frameTable[] = { 1,  2,  3,   4,   5,   7,   8,    9,    15,   16,   17,   31,   32,
                                              33, 64, 100, 255, 256, 512, 1000, 2048, 8191, 8192, 8193, 10000 };
        Case c;
        c.header.capacity = capacity;
        c.header.channels = channels;

        switch (below (20))
        {
            case 0: c.numFrames = -(int) below (5); break; // 0 and below
            case 1: c.numFrames = 1 + (int) below (maxFrames); break;
            default: c.numFrames = pick (frameTable); break;
        }

        const auto stride = (int) std::min (channels, maxChannels);
        switch (below (10))
        {
            case 0: c.numChannels = -(int) below (3); break;
            case 1: c.numChannels = std::max (stride - 1, 1); break; // fewer outputs than the stride
            case 2: c.numChannels = stride + 1 + (int) below (4); break; // more outputs than the stride
            case 3: c.numChannels = 1 + (int) below (maxOutputs); break;
            case 4: c.numChannels = maxOutputs; break;
            default: c.numChannels = std::max (stride, 1); break;
        }
        c.numChannels = std::min (c.numChannels, maxOutputs);

        if (below (6) == 0)
            c.nullMask = (std::uint32_t) any() & ((std::uint32_t) any() | 0xff0000u);
        else if (below (6) == 0)
            c.nullMask = 1u << below (maxOutputs);
        c.nullArray = below (60) == 0;
        c.misalign = (int) below (16);
        c.scatter = below (4) == 0;

        const std::uint64_t slots = std::max<std::uint64_t> (std::min (capacity, ringFrames), 1);
        c.header.readPos = readPosition (slots, c.numFrames);
        c.header.writePos = writePosition (c.header.readPos, slots, relation);
        c.header.underruns = below (3) == 0 ? 0xffffffffu - (std::uint32_t) below (600) : (std::uint32_t) any();
        return c;
    }

private:
    std::mt19937_64 rng;
};

// One way through the copy: the audio path's own (no `copy`), or one tier's.
struct Route
{
    const char* name;
    PlanarCopy copy;
};

void PrintTo (const Route& route, std::ostream* out) { *out << route.name; }

std::vector<Route> routes()
{
    std::vector<Route> all { { "loaded", nullptr } };
    for (const CopyTier tier : copyTiers)
        if (const PlanarCopy copy = planarCopyOf (tier))
            all.push_back ({ copyTierName (tier), copy });
    return all;
}

class PullDifferential : public RegionTest, public ::testing::WithParamInterface<Route>
{
protected:
    void SetUp() override
    {
        RegionTest::SetUp();
        ASSERT_TRUE (link.open());
        ASSERT_TRUE (link.isActive());

        // Random bits, NaN payloads and denormals included: copies must move bits.
        std::mt19937 bits (7);
        float* ring = link.samples();
        for (std::size_t i = 0; i < (std::size_t) ringFrames * maxChannels; ++i)
        {
            const std::uint32_t word = (std::uint32_t) bits();
            std::memcpy (ring + i, &word, sizeof word);
        }
        ringCopy.assign (ring, ring + (std::size_t) ringFrames * maxChannels);
    }

    void TearDown() override
    {
        link.close();
        RegionTest::TearDown();
    }

    void check (const Case& c)
    {
        SCOPED_TRACE (c.describe());
        MonitorShmHeader& h = *link.header();

        applyHeader (h, c.header);
        if (GetParam().copy == nullptr)
            link.pullPlanar (fast.prepare (c), c.numChannels, c.numFrames);
        else
            link.pullPlanar (fast.prepare (c), c.numChannels, c.numFrames, GetParam().copy);
        const Outcome fastOutcome = readOutcome (h);

        applyHeader (h, c.header);
        reference::pullPlanar (link, literal.prepare (c), c.numChannels, c.numFrames);
        const Outcome literalOutcome = readOutcome (h);

        ASSERT_EQ (fastOutcome, literalOutcome);
        ASSERT_EQ (firstDifference (fast.spans(), literal.spans()), "");
        ASSERT_EQ (std::memcmp (link.samples(), ringCopy.data(), ringCopy.size() * sizeof (float)), 0)
            << "the ring was written to";
    }

    MonitorShmHost link;
    Outputs fast, literal;
    std::vector<float> ringCopy;
};

constexpr std::uint32_t capacityTable[] = { 0, 1, 8191, 8192, 10000 };
constexpr std::uint32_t channelTable[] = { 0, 1, 2, 16, 20 };
constexpr int relationCount = 8;

TEST_P (PullDifferential, TabledHeaderStatesMatchTheLiteralForm)
{
    CaseMaker maker (0x5eed0001);
    for (const auto capacity : capacityTable)
        for (const auto channels : channelTable)
            for (int relation = 0; relation < relationCount; ++relation)
                for (int repeat = 0; repeat < 6; ++repeat)
                {
                    check (maker.make (capacity, channels, relation));
                    if (HasFatalFailure())
                        return;
                }
}

// Every stride the ring can have, each with its own vector kernel shape.
TEST_P (PullDifferential, EveryStrideMatchesTheLiteralForm)
{
    CaseMaker maker (0x5eed0002);
    for (std::uint32_t channels = 1; channels <= 20; ++channels)
        for (int relation = 0; relation < relationCount; ++relation)
            for (int repeat = 0; repeat < 8; ++repeat)
            {
                const std::uint32_t capacity = repeat % 2 == 0 ? ringFrames : 1 + (std::uint32_t) maker.below (12000);
                check (maker.make (capacity, channels, relation));
                if (HasFatalFailure())
                    return;
            }
}

TEST_P (PullDifferential, RandomHeaderStatesMatchTheLiteralForm)
{
    CaseMaker maker (0x5eed0003);
    for (int i = 0; i < 1500; ++i)
    {
        const auto capacity = maker.below (4) == 0 ? maker.pick (capacityTable) : (std::uint32_t) maker.below (20000);
        const auto channels = (std::uint32_t) maker.below (22);
        check (maker.make (capacity, channels, (int) maker.below (relationCount)));
        if (HasFatalFailure())
            return;
    }
}

// Each route's cases under its own name: PullDifferential/Copies.EveryStride.../avx2.
std::string routeName (const ::testing::TestParamInfo<Route>& route) { return route.param.name; }

INSTANTIATE_TEST_SUITE_P (Copies, PullDifferential, ::testing::ValuesIn (routes()), routeName);

// The audio path runs the widest tier the processor has; a tier it lacks is
// refused by name, never handed out.
TEST (CopyTiers, TheWidestTierThisProcessorHasIsLoaded)
{
    CopyTier widest = CopyTier::portable;
    for (const CopyTier tier : copyTiers)
    {
        SCOPED_TRACE (copyTierName (tier));
        const bool lacking = copyTierLacks (tier) != nullptr;
        EXPECT_EQ (planarCopyOf (tier) == nullptr, lacking);
        if (! lacking)
            widest = tier;
    }
    EXPECT_EQ (loadedCopyTier(), widest);
    EXPECT_EQ (copyTierLacks (CopyTier::portable), nullptr);
}
}
} // namespace kestrune::test
