// libFuzzer harness for the monitor link. Each input lays arbitrary header
// words and ring samples into a served region (RegionSeeding), then drives a
// sequence of link calls with arbitrary arguments. Besides the sanitizers,
// every call is checked against the reading rule and the description of a
// fresh claim in tests/support/oracles (ReferencePull.h, FreshClaim.h) and the header
// rules written out here, so a wrong frame, count or stray write is a crash
// too. Output buffers always have the size the call claims (GuardedBuffers).
//
// Only the link's code is instrumented for coverage (fuzz/build.sh): these
// checks walk whole regions and buffers, and traced they would be most of
// every execution while guiding nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FuzzCheck.h"
#include "GuardedBuffers.h"
#include "FreshClaim.h"
#include "MonitorShmHost.h"
#include "ReferencePull.h"
#include "RegionSeeding.h"

using namespace kestrune;
using namespace kestrune::fuzz;

namespace
{
constexpr int pointerArrayLimit = PointerArray::largest; // see pickChannelCount
constexpr int maxBuffers = 19;
const std::size_t pageBytes = (std::size_t)::sysconf (_SC_PAGESIZE);

// Where the words a call may change sit in the header.
constexpr std::size_t flagsAt = offsetof (MonitorShmHeader, flags);
constexpr std::size_t underrunsAt = offsetof (MonitorShmHeader, underrunCount);
constexpr std::size_t hostBeatAt = offsetof (MonitorShmHeader, hostHeartbeatNs);
constexpr std::size_t appBeatAt = offsetof (MonitorShmHeader, appHeartbeatNs);
constexpr std::size_t reservedAt = offsetof (MonitorShmHeader, reserved);

struct Fields
{
    std::uint32_t magic, version, channels, capacity, rate, block, flags, underruns;
    std::uint64_t writePos, readPos, hostBeat, appBeat;
};

Fields fieldsOf (const MonitorShmHeader& h)
{
    return { h.magic.load(),          h.version.load(),       h.channels.load(),        h.capacityFrames.load(),
             h.hostSampleRate.load(), h.hostBlockSize.load(), h.flags.load(),           h.underrunCount.load(),
             h.writePos.load(),       h.readPos.load(),       h.hostHeartbeatNs.load(), h.appHeartbeatNs.load() };
}

struct HeaderBytes
{
    std::uint8_t bytes[headerBytes];
    explicit HeaderBytes (const MonitorShmHeader* h) { std::memcpy (bytes, static_cast<const void*> (h), headerBytes); }
    bool operator== (const HeaderBytes& other) const { return std::memcmp (bytes, other.bytes, headerBytes) == 0; }
    // Equal apart from the words a heartbeat may change.
    bool sameBesidesHeartbeat (const HeaderBytes& other) const
    {
        return sameIn (other, 0, flagsAt) && sameIn (other, underrunsAt, hostBeatAt)
               && sameIn (other, appBeatAt, headerBytes);
    }
    bool sameIn (const HeaderBytes& other, std::size_t from, std::size_t to) const
    {
        return std::memcmp (bytes + from, other.bytes + from, to - from) == 0;
    }
};

struct Links
{
    std::unique_ptr<MonitorShmHost> serving, watching;
};

Links& links()
{
    static Links l;
    return l;
}

// A second link, standing by. A claim writes every page of the region,
// and in a mapping just made each page's first write is a page fault of
// its own: most of an execution's time, spent in the kernel on nothing
// the link decides. A read of each page first lets the kernel map them
// sixteen at a time (fault-around), writable, as the file is shared
// memory. The file is whole here, so no read can land past its end.
std::unique_ptr<MonitorShmHost> standingBy()
{
    auto link = std::make_unique<MonitorShmHost>();
    CHECK (link->open());
    CHECK (link->isStandby());
    const volatile std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*> (link->header());
    std::uint8_t sink = 0;
    for (std::size_t at = 0; at < regionBytes; at += pageBytes)
        sink = (std::uint8_t) (sink + bytes[at]);
    (void) sink;
    return link;
}

// The link the fuzzer serves the region with, and a second one standing by.
bool ready()
{
    auto& l = links();
    if (l.serving == nullptr || ! l.serving->isActive())
    {
        l.serving = std::make_unique<MonitorShmHost>();
        if (! l.serving->open() || ! l.serving->isActive())
        {
            std::fprintf (stderr, "link fuzzer: cannot serve %s (another process holds it, or it is not ours)\n",
                          MonitorShmHost::defaultPath().c_str());
            std::exit (1);
        }
    }
    if (l.watching == nullptr || ! l.watching->isStandby())
        l.watching = standingBy();
    return true;
}

// A claim leaves nothing of what was there (the one description of it is
// in tests/support/oracles/FreshClaim.h).
void expectFreshClaim (const MonitorShmHost& link)
{
    CHECK (link.samples() == ringOf (link.header()));
    const auto fault = test::freshClaimFault (*link.header());
    if (! fault.empty())
        std::fprintf (stderr, "link fuzzer: %s\n", fault.c_str());
    CHECK (fault.empty());
}

void expectAccessorsRead (const MonitorShmHost& link, const Fields& f)
{
    CHECK (link.hostSampleRate() == f.rate);
    CHECK (link.negotiatedChannels() == (int) f.channels);
    CHECK (link.underruns() == f.underruns);
}

void expectAccessorsZero (const MonitorShmHost& link)
{
    CHECK (! link.appIsLive());
    CHECK (link.hostSampleRate() == 0 && link.negotiatedChannels() == 0 && link.underruns() == 0);
}

bool liveAt (const Fields& f, std::uint64_t now) { return companionIsLive (f.flags, f.appBeat, now); }

void checkLiveness (const MonitorShmHost& link)
{
    const auto f = fieldsOf (*link.header());
    const auto before = nowNs();
    const bool live = link.appIsLive();
    const auto after = nowNs();
    // Only where the answer cannot have changed while we asked.
    if (before <= after && liveAt (f, before) == liveAt (f, after))
        CHECK (live == liveAt (f, before));
}

// Counts far above any layout still need a real array of that many
// pointers, and every pull that copies walks all of them. Above 16 the
// link takes one path whatever the count, so the largest counts come up
// rarely; beyond 2^22 (a 32 MiB array) a pull would only take longer.
// A walk of 2^22 pointers costs as much as a hundred other pulls, so it
// is drawn once in 400 pulls: where products of channels and frames
// outgrow 32 bits, it still comes up thousands of times in a long run.
int pickChannelCount (FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange (0, 3))
    {
        case 0: return in.ConsumeIntegralInRange (0, 24);
        case 1: return in.ConsumeIntegralInRange (INT_MIN, 0);
        case 2: return in.ConsumeIntegralInRange (25, 1 << 16);
        default:
            return in.ConsumeIntegralInRange (0, 99) == 0
                       ? pointerArrayLimit
                       : in.PickValueInArray ({ 1, 2, 6, 8, 12, 16, 17, INT_MIN, -1 });
    }
}

int pickFrameCount (FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange (0, 4))
    {
        case 0: return in.ConsumeIntegralInRange (0, 40); // where the vector kernels hand over to their tails
        case 4: return in.ConsumeIntegralInRange (0, heapFramesLimit);
        case 1: return in.ConsumeIntegralInRange (INT_MIN, 0);
        case 2: return in.ConsumeIntegralInRange (heapFramesLimit + 1, INT_MAX);
        default: return in.PickValueInArray ({ 1, 255, 256, 8191, 8192, 8193, INT_MAX });
    }
}

// ---- the operations ----

std::uint32_t bitsOf (float f)
{
    std::uint32_t u;
    std::memcpy (&u, &f, sizeof u);
    return u;
}

using Outputs = std::vector<std::pair<int, std::unique_ptr<Buffer>>>;

// What the output channels must hold after a pull: the `copied` frames the
// reading rule gives, bit for bit, then the caller's samples untouched.
// Frame by frame, so the rule finds each frame once for all channels.
void expectOutputs (const Outputs& buffers, const float* ring, const reference::BlockRead& read, std::uint64_t copied)
{
    std::uint32_t differ = 0;
    for (std::size_t j = 0; j < copied; ++j)
    {
        const float* frame = read.frameAt (ring, read.start + j);
        for (const auto& [k, b] : buffers)
            differ |= bitsOf (b->data[j]) ^ bitsOf (read.outputSample (frame, (std::uint64_t) k));
    }
    CHECK (differ == 0);
    for (const auto& [k, b] : buffers)
    {
        CHECK (holdsSentinel (b->data + copied, b->checked - std::min<std::size_t> (copied, b->checked)));
        if (b->frames > copied)
            CHECK (holdsSentinel (b->data + b->frames - 1, 1));
    }
}

void pull (FuzzedDataProvider& in, MonitorShmHost& link)
{
    const int channels = pickChannelCount (in);
    const int frames = pickFrameCount (in);
    const bool nullArray = in.ConsumeIntegralInRange (0, 15) == 0;
    const auto mask = in.ConsumeIntegral<std::uint32_t>();
    const int farIndex =
        channels > maxBuffers - 1 && in.ConsumeBool() ? in.ConsumeIntegralInRange (maxBuffers - 1, channels - 1) : -1;

    PointerArray pointers (channels);
    Outputs buffers;
    if (frames > 0)
    {
        for (int k = 0; k < std::min (channels, maxBuffers - 1); ++k)
            if ((mask >> k) & 1)
                buffers.emplace_back (k, makeBuffer (frames));
        if (farIndex >= 0)
            buffers.emplace_back (farIndex, makeBuffer (frames));
        for (auto& [k, b] : buffers)
            pointers.set (k, b->data);
    }

    auto* h = link.header();
    const bool mapped = h != nullptr;
    const auto before = mapped ? fieldsOf (*h) : Fields {};
    const auto bytesBefore = mapped ? std::make_unique<HeaderBytes> (h) : nullptr;

    link.pullPlanar (nullArray ? nullptr : pointers.data(), channels, frames);

    // The reading rule, from the words as they were before the pull.
    const auto read = reference::planBlockRead (before.capacity, before.channels, before.writePos, before.readPos);
    const bool noEffect = nullArray || frames <= 0 || channels <= 0 || ! link.isActive() || ! mapped || ! read;
    if (noEffect)
    {
        if (mapped)
            CHECK (HeaderBytes (h) == *bytesBefore);
        expectOutputs (buffers, link.samples(), reference::BlockRead {}, 0);
        return;
    }

    const auto after = fieldsOf (*h);
    CHECK (after.readPos == read->readPosAfter (frames));
    CHECK (after.underruns == before.underruns + read->underruns (frames));
    CHECK (after.flags == (before.flags | hostLive));
    CHECK (after.hostBeat % 1000 == 0 && after.hostBeat != 0);
    CHECK (after.writePos == before.writePos && after.appBeat == before.appBeat);
    const HeaderBytes bytesAfter (h);
    CHECK (bytesAfter.sameIn (*bytesBefore, 0, flagsAt) && bytesAfter.sameIn (*bytesBefore, appBeatAt, headerBytes));

    expectOutputs (buffers, link.samples(), *read, read->copied (frames));
}

void configure (FuzzedDataProvider& in, MonitorShmHost& link)
{
    const auto rate = in.ConsumeIntegral<std::uint32_t>();
    const auto block = in.ConsumeIntegral<std::uint32_t>();
    const auto channels =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t> (0, 20) : in.ConsumeIntegral<std::uint32_t>();

    auto* h = link.header();
    const auto before = fieldsOf (*h);
    const HeaderBytes bytesBefore (h);
    link.setHostConfig (rate, block, channels);

    if (! link.isActive())
    {
        CHECK (HeaderBytes (h) == bytesBefore);
        return;
    }
    const auto after = fieldsOf (*h);
    const bool change = channels >= 1 && channels <= maxChannels && channels != before.channels;
    CHECK (after.rate == rate && after.block == block);
    CHECK (after.channels == (change ? channels : before.channels));
    CHECK (after.readPos == (change ? before.writePos : before.readPos));
    CHECK (after.flags == (before.flags | hostLive));
    CHECK (after.hostBeat % 1000 == 0 && after.hostBeat != 0);
    CHECK (after.magic == before.magic && after.version == before.version && after.capacity == before.capacity);
    CHECK (after.underruns == before.underruns && after.writePos == before.writePos && after.appBeat == before.appBeat);
    CHECK (HeaderBytes (h).sameIn (bytesBefore, reservedAt, headerBytes));
}

void heartbeat (MonitorShmHost& link)
{
    auto* h = link.header();
    const auto before = fieldsOf (*h);
    const HeaderBytes bytesBefore (h);
    link.touchHeartbeat();
    if (! link.isActive())
    {
        CHECK (HeaderBytes (h) == bytesBefore);
        return;
    }
    CHECK (HeaderBytes (h).sameBesidesHeartbeat (bytesBefore));
    CHECK (fieldsOf (*h).flags == (before.flags | hostLive));
}

void takeOverWhileServed()
{
    auto& l = links();
    const HeaderBytes before (l.serving->header());
    CHECK (l.serving->tryTakeOver());
    CHECK (! l.watching->tryTakeOver());
    CHECK (l.serving->isActive() && l.watching->isStandby());
    CHECK (HeaderBytes (l.serving->header()) == before);
}

// The serving link goes; the standby one claims the region at its next try.
void handOver()
{
    auto& l = links();
    auto* h = l.serving->header();
    const HeaderBytes before (h);
    const auto flags = fieldsOf (*h).flags;

    l.serving->close();
    CHECK (! l.serving->isActive() && ! l.serving->isStandby() && l.serving->header() == nullptr);
    expectAccessorsZero (*l.serving);
    CHECK (! l.serving->tryTakeOver());

    HeaderBytes released (l.watching->header());
    CHECK (fieldsOf (*l.watching->header()).flags == (flags & ~hostLive));
    std::memcpy (released.bytes + flagsAt, before.bytes + flagsAt,
                 sizeof (std::uint32_t)); // the one word the release changes
    CHECK (released == before);

    CHECK (l.watching->tryTakeOver());
    CHECK (l.watching->isActive() && ! l.watching->isStandby());
    expectFreshClaim (*l.watching);
    std::swap (l.serving, l.watching);
    l.watching.reset();
}

// Someone shrinks or grows the file while only a standby link has it mapped.
void resizeUnderStandby (FuzzedDataProvider& in)
{
    auto& l = links();
    l.serving->close();
    const auto length = (off_t) (in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t> (0, regionBytes)
                                                  : in.ConsumeIntegralInRange<std::size_t> (0, 4 * regionBytes));
    const int fd = openRegionFile (MonitorShmHost::defaultPath(), false);
    CHECK (fd >= 0);
    CHECK (::ftruncate (fd, length) == 0);
    ::close (fd);

    if (length < (off_t) regionBytes)
        expectAccessorsZero (*l.watching);
    else
    {
        expectAccessorsRead (*l.watching, fieldsOf (*l.watching->header()));
        checkLiveness (*l.watching);
    }

    // The claim sizes a shorter file and leaves a longer one its length.
    CHECK (l.watching->tryTakeOver());
    struct stat info = {};
    CHECK (::stat (MonitorShmHost::defaultPath().c_str(), &info) == 0
           && info.st_size == std::max (length, (off_t) regionBytes));
    expectFreshClaim (*l.watching);
    std::swap (l.serving, l.watching);
    l.watching.reset();
}

void reopen()
{
    auto& l = links();
    CHECK (l.serving->open());
    CHECK (l.serving->isActive());
    expectFreshClaim (*l.serving);
}

}

namespace
{
// A claim leaves the same region behind whatever came before it (that is
// what expectFreshClaim checks), so an input reaches nothing with a third
// claim that one with two (a claim, and a claim after a claim) does not;
// but each claim writes the whole region, and opening and closing the
// links around it is most of an execution's time. Further claims in the
// same input are skipped.
constexpr int claimsPerInput = 2;

bool mayClaim (int& claims) { return claims++ < claimsPerInput; }

// The timer's check: the header is judged by what breaks reading. A
// `capacityFrames` of 0 is mended in place and nothing else changes; any
// other header is left as it is. A standby link, whose file is still the
// one at the path, changes nothing.
void tick (MonitorShmHost& serving, MonitorShmHost& watching)
{
    HeaderBytes expected (serving.header());
    if (serving.header()->capacityFrames.load() == 0)
        std::memcpy (expected.bytes + offsetof (MonitorShmHeader, capacityFrames), &ringFrames, sizeof ringFrames);
    serving.keepRegion();
    watching.keepRegion();
    CHECK (serving.isActive() && watching.isStandby());
    CHECK (HeaderBytes (serving.header()) == expected);
    CHECK (HeaderBytes (watching.header()) == expected);
}
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    ready();
    FuzzedDataProvider in (data, size);
    auto& l = links();

    seedRegion (in, *l.serving->header(), l.serving->samples());

    int claims = 0;
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step)
    {
        // Operations that hand the region over leave no standby link behind.
        if (l.watching == nullptr)
            l.watching = standingBy();
        auto& serving = *l.serving;
        auto& watching = *l.watching;

        switch (in.ConsumeIntegralInRange (0, 13))
        {
            case 0: configure (in, serving); break;
            case 1:
            case 2: pull (in, serving); break;
            case 3:
                checkLiveness (serving);
                checkLiveness (watching);
                break;
            case 4:
                expectAccessorsRead (serving, fieldsOf (*serving.header()));
                expectAccessorsRead (watching, fieldsOf (*serving.header()));
                CHECK (watching.header() != serving.header()); // a mapping of its own
                CHECK (serving.samples()
                       == reinterpret_cast<float*> (reinterpret_cast<std::uint8_t*> (serving.header()) + headerBytes));
                break;
            case 5: takeOverWhileServed(); break;
            case 6:
                heartbeat (serving);
                heartbeat (watching);
                break;
            case 7: in.ConsumeBool() ? pull (in, watching) : configure (in, watching); break;
            case 8:
                if (mayClaim (claims))
                    handOver();
                break;
            case 9:
                if (in.ConsumeIntegralInRange (0, 3) == 0 && mayClaim (claims))
                    reopen();
                break;
            case 10:
                if (mayClaim (claims))
                    resizeUnderStandby (in);
                break;
            case 11: writeField (in, *serving.header(), nowNs()); break;
            case 12: tick (serving, watching); break;
            default: writeRing (in, serving.samples()); break;
        }
    }
    // Both links outlive the input. Made here rather than at the next
    // input's start, every input frees as many blocks as it allocates, so
    // libFuzzer sees no suspect leak to re-run the input for.
    if (l.watching == nullptr)
        l.watching = standingBy();
    return 0;
}
