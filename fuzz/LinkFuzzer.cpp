// libFuzzer harness for the monitor link. Each input lays arbitrary header
// words and ring samples into a served region, then drives a sequence of link
// calls with arbitrary arguments. Besides the sanitizers, every call is
// checked against the reading rule and the header rules written out
// literally here, so a wrong frame, count or stray write is a crash too.
//
// Output buffers always have the size the call claims (the caller contract):
// exact heap blocks for short blocks, so one sample too far is an ASan report,
// and unreserved mappings ending at a guard page for huge ones.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MonitorShmHost.h"

using namespace kestrune;

namespace
{
    [[noreturn]] void fail (const char* what, int line)
    {
        std::fprintf (stderr, "link fuzzer: check failed at line %d: %s\n", line, what);
        std::abort();
    }

#define CHECK(condition) \
    do { if (! (condition)) fail (#condition, __LINE__); } while (false)

// The checking loops would otherwise feed the fuzzer's comparison tracing,
// which costs most of the time and guides nothing in the link.
#define NOT_FOR_COVERAGE __attribute__ ((no_sanitize ("coverage")))

    constexpr std::uint32_t sentinel = 0x7fc0dead; // a NaN no copy produces by chance
    constexpr std::size_t ringSamples = (regionBytes - headerBytes) / sizeof (float);
    constexpr int heapFramesLimit = 20000;        // above this, buffers are reserved mappings
    constexpr int pointerArrayLimit = 1 << 22;    // see pickChannelCount
    constexpr int maxBuffers = 19;
    const long pageBytes = ::sysconf (_SC_PAGESIZE);

    struct Fields
    {
        std::uint32_t magic, version, channels, capacity, rate, block, flags, underruns;
        std::uint64_t writePos, readPos, hostBeat, appBeat;
    };

    Fields fieldsOf (const MonitorShmHeader& h)
    {
        return { h.magic.load(), h.version.load(), h.channels.load(), h.capacityFrames.load(),
                 h.hostSampleRate.load(), h.hostBlockSize.load(), h.flags.load(), h.underrunCount.load(),
                 h.writePos.load(), h.readPos.load(), h.hostHeartbeatNs.load(), h.appHeartbeatNs.load() };
    }

    struct HeaderBytes
    {
        std::uint8_t bytes[headerBytes];
        explicit HeaderBytes (const MonitorShmHeader* h) { std::memcpy (bytes, static_cast<const void*> (h), headerBytes); }
        bool operator== (const HeaderBytes& other) const { return std::memcmp (bytes, other.bytes, headerBytes) == 0; }
        // Equal apart from the words a heartbeat may change.
        bool sameBesidesHeartbeat (const HeaderBytes& other) const
        {
            return std::memcmp (bytes, other.bytes, 24) == 0 && std::memcmp (bytes + 28, other.bytes + 28, 20) == 0
                && std::memcmp (bytes + 56, other.bytes + 56, headerBytes - 56) == 0;
        }
    };

    std::uint32_t bitsOf (float f)
    {
        std::uint32_t u;
        std::memcpy (&u, &f, 4);
        return u;
    }

    float floatOf (std::uint32_t u)
    {
        float f;
        std::memcpy (&f, &u, 4);
        return f;
    }

    struct Links
    {
        std::unique_ptr<MonitorShmHost> serving, watching;
    };

    Links& links()
    {
        static Links l;
        return l;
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
        {
            l.watching = std::make_unique<MonitorShmHost>();
            CHECK (l.watching->open());
            CHECK (l.watching->isStandby());
        }
        return true;
    }

    NOT_FOR_COVERAGE void expectFreshClaim (const MonitorShmHost& link)
    {
        const auto* h = link.header();
        const auto f = fieldsOf (*h);
        CHECK (f.magic == headerMagic && f.version == layoutVersion && f.channels == 2 && f.capacity == ringFrames);
        CHECK (f.rate == 0 && f.block == 0 && f.flags == hostLive && f.underruns == 0);
        CHECK (f.writePos == 0 && f.readPos == 0 && f.appBeat == 0);
        CHECK (f.hostBeat != 0 && f.hostBeat % 1000 == 0);
        const auto* reserved = reinterpret_cast<const std::uint8_t*> (h) + 64;
        std::uint8_t anyReserved = 0;
        for (std::size_t i = 0; i < headerBytes - 64; ++i)
            anyReserved |= reserved[i];
        CHECK (anyReserved == 0);
        const float* ring = link.samples();
        std::uint32_t anyBits = 0;
        for (std::size_t i = 0; i < ringSamples; ++i)
            anyBits |= bitsOf (ring[i]);
        CHECK (anyBits == 0);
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

    bool liveAt (const Fields& f, std::uint64_t now)
    {
        if ((f.flags & appLive) == 0)
            return false;
        const std::uint64_t age = now >= f.appBeat ? now - f.appBeat : 0;
        return age < appLiveWindowNs;
    }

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

    // ---- output buffers of exactly the claimed size ----

    struct Buffer
    {
        float* data = nullptr;
        std::size_t checked = 0; // samples at the start that carry the sentinel
        std::unique_ptr<float[]> heap;
        void* mapped = nullptr;
        std::size_t mappedBytes = 0;

        ~Buffer()
        {
            if (mapped != nullptr)
                ::munmap (mapped, mappedBytes);
        }
    };

    NOT_FOR_COVERAGE std::unique_ptr<Buffer> makeBuffer (int frames)
    {
        auto b = std::make_unique<Buffer>();
        const auto count = (std::size_t) frames;
        if (frames <= heapFramesLimit)
        {
            b->heap.reset (new float[count == 0 ? 1 : count]);
            b->data = b->heap.get();
            b->checked = count;
        }
        else
        {
            // The buffer ends where an inaccessible page starts.
            const std::size_t bytes = count * sizeof (float);
            const std::size_t span = (bytes + (std::size_t) pageBytes - 1) / (std::size_t) pageBytes * (std::size_t) pageBytes;
            b->mappedBytes = span + (std::size_t) pageBytes;
            b->mapped = ::mmap (nullptr, b->mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            CHECK (b->mapped != MAP_FAILED);
            auto* guard = static_cast<std::uint8_t*> (b->mapped) + span;
            CHECK (::mprotect (guard, (std::size_t) pageBytes, PROT_NONE) == 0);
            b->data = reinterpret_cast<float*> (guard - bytes);
            b->checked = std::min<std::size_t> (count, ringFrames + 1024);
            b->data[count - 1] = floatOf (sentinel);
        }
        for (std::size_t j = 0; j < b->checked; ++j)
            b->data[j] = floatOf (sentinel);
        return b;
    }

    class PointerArray
    {
    public:
        explicit PointerArray (int entries)
        {
            const auto count = (std::size_t) std::max (entries, 0);
            if (count <= 4096)
            {
                small.assign (std::max<std::size_t> (count, 1), nullptr);
                base = small.data();
            }
            else
            {
                bytes = count * sizeof (float*);
                void* p = ::mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                CHECK (p != MAP_FAILED);
                base = static_cast<float**> (p); // all null until set
            }
        }
        ~PointerArray()
        {
            if (bytes != 0)
                ::munmap (base, bytes);
        }
        float** data() const { return base; }

    private:
        std::vector<float*> small;
        float** base = nullptr;
        std::size_t bytes = 0;
    };

    // Counts far above any layout still need a real array of that many
    // pointers, and every pull that copies walks all of them. Above 16 the
    // link takes one path whatever the count, so the largest counts come up
    // rarely; beyond 2^22 (a 32 MiB array) a pull would only take longer.
    int pickChannelCount (FuzzedDataProvider& in)
    {
        switch (in.ConsumeIntegralInRange (0, 3))
        {
            case 0: return in.ConsumeIntegralInRange (0, 24);
            case 1: return in.ConsumeIntegralInRange (INT_MIN, 0);
            case 2: return in.ConsumeIntegralInRange (25, 1 << 16);
            default: return in.PickValueInArray ({ 1, 2, 6, 8, 12, 16, 17, INT_MIN, -1, pointerArrayLimit });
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

    // What one output channel must hold after a pull: the copied frames, bit
    // for bit, then the caller's samples untouched.
    NOT_FOR_COVERAGE void expectChannel (const Buffer& b, std::uint32_t k, int frames, const float* ring,
                                         std::uint64_t start, std::uint64_t copied, std::uint64_t slots, std::uint32_t stride)
    {
        for (std::size_t j = 0; j < copied; ++j)
        {
            const auto expected = k < stride ? bitsOf (ring[(std::size_t) ((start + j) % slots) * stride + k])
                                             : 0u; // +0.0f
            CHECK (bitsOf (b.data[j]) == expected);
        }
        for (std::size_t j = copied; j < b.checked; ++j)
            CHECK (bitsOf (b.data[j]) == sentinel);
        if ((std::uint64_t) frames > copied)
            CHECK (bitsOf (b.data[frames - 1]) == sentinel);
    }

    void pull (FuzzedDataProvider& in, MonitorShmHost& link)
    {
        const int channels = pickChannelCount (in);
        const int frames = pickFrameCount (in);
        const bool nullArray = in.ConsumeIntegralInRange (0, 15) == 0;
        const auto mask = in.ConsumeIntegral<std::uint32_t>();
        const int farIndex = channels > maxBuffers - 1 && in.ConsumeBool()
                                 ? in.ConsumeIntegralInRange (maxBuffers - 1, channels - 1) : -1;

        PointerArray pointers (channels);
        std::vector<std::pair<int, std::unique_ptr<Buffer>>> buffers;
        if (frames > 0)
        {
            for (int k = 0; k < std::min (channels, maxBuffers - 1); ++k)
                if ((mask >> k) & 1)
                    buffers.emplace_back (k, makeBuffer (frames));
            if (farIndex >= 0)
                buffers.emplace_back (farIndex, makeBuffer (frames));
            for (auto& [k, b] : buffers)
                pointers.data()[k] = b->data;
        }

        auto* h = link.header();
        const bool mapped = h != nullptr;
        const auto before = mapped ? fieldsOf (*h) : Fields {};
        const auto bytesBefore = mapped ? std::make_unique<HeaderBytes> (h) : nullptr;

        link.pullPlanar (nullArray ? nullptr : pointers.data(), channels, frames);

        const bool noEffect = nullArray || frames <= 0 || channels <= 0 || ! link.isActive() || ! mapped
                              || before.capacity == 0 || before.channels == 0;
        std::uint64_t copied = 0, start = 0, slots = 1;
        std::uint32_t stride = 1;
        if (noEffect)
        {
            if (mapped)
                CHECK (HeaderBytes (h) == *bytesBefore);
        }
        else
        {
            slots = std::min (before.capacity, ringFrames);
            stride = std::min (before.channels, maxChannels);
            std::uint64_t available = before.writePos > before.readPos ? before.writePos - before.readPos : 0;
            start = before.readPos;
            if (available > slots)
            {
                start = before.writePos;
                available = 0;
            }
            copied = std::min<std::uint64_t> (available, (std::uint64_t) frames);

            const auto after = fieldsOf (*h);
            CHECK (after.readPos == start + copied);
            CHECK (after.underruns == before.underruns + (std::uint32_t) ((std::uint64_t) frames - copied));
            CHECK (after.flags == (before.flags | hostLive));
            CHECK (after.hostBeat % 1000 == 0 && after.hostBeat != 0);
            CHECK (after.writePos == before.writePos && after.appBeat == before.appBeat);
            CHECK (std::memcmp (bytesBefore->bytes, h, 24) == 0);
            CHECK (std::memcmp (bytesBefore->bytes + 56, reinterpret_cast<const std::uint8_t*> (h) + 56, headerBytes - 56) == 0);
        }

        for (auto& [k, b] : buffers)
            expectChannel (*b, (std::uint32_t) k, frames, link.samples(), start, copied, slots, stride);
    }

    void configure (FuzzedDataProvider& in, MonitorShmHost& link)
    {
        const auto rate = in.ConsumeIntegral<std::uint32_t>();
        const auto block = in.ConsumeIntegral<std::uint32_t>();
        const auto channels = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t> (0, 20) : in.ConsumeIntegral<std::uint32_t>();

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
        CHECK (std::memcmp (bytesBefore.bytes + 64, reinterpret_cast<const std::uint8_t*> (h) + 64, headerBytes - 64) == 0);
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
        std::memcpy (released.bytes + 24, before.bytes + 24, 4); // flags is the one word the release changes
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
        const int fd = ::open (MonitorShmHost::defaultPath().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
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

        CHECK (l.watching->tryTakeOver());
        struct stat info {};
        CHECK (::stat (MonitorShmHost::defaultPath().c_str(), &info) == 0 && info.st_size == (off_t) regionBytes);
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

    void writeField (FuzzedDataProvider& in, MonitorShmHeader& h)
    {
        switch (in.ConsumeIntegralInRange (0, 11))
        {
            case 0: h.magic = in.ConsumeIntegral<std::uint32_t>(); break;
            case 1: h.version = in.ConsumeIntegral<std::uint32_t>(); break;
            case 2: h.channels = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t> (0, 20) : in.ConsumeIntegral<std::uint32_t>(); break;
            case 3: h.capacityFrames = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t> (0, 10000) : in.ConsumeIntegral<std::uint32_t>(); break;
            case 4: h.hostSampleRate = in.ConsumeIntegral<std::uint32_t>(); break;
            case 5: h.hostBlockSize = in.ConsumeIntegral<std::uint32_t>(); break;
            case 6: h.flags = in.ConsumeIntegral<std::uint32_t>(); break;
            case 7: h.underrunCount = in.ConsumeIntegral<std::uint32_t>(); break;
            case 8: h.writePos = pickWritePos (in, h); break;
            case 9: h.readPos = in.ConsumeIntegral<std::uint64_t>(); break;
            case 10: h.hostHeartbeatNs = in.ConsumeIntegral<std::uint64_t>(); break;
            default:
                // Near the plug-in's clock as often as anywhere.
                h.appHeartbeatNs = in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>()
                                                    : nowNs() + (std::uint64_t) in.ConsumeIntegralInRange<std::int64_t> (-4000000000, 4000000000);
                break;
        }
    }

    // Distinct samples everywhere, so a sample from the wrong place shows; any
    // bit pattern, since NaNs, infinities and denormals must pass unchanged.
    NOT_FOR_COVERAGE void fillRing (float* ring, std::size_t first, std::size_t count, std::uint32_t seed)
    {
        for (std::size_t i = first; i < first + count; ++i)
        {
            std::uint32_t x = seed ^ (std::uint32_t) i * 0x9E3779B1u;
            x ^= x >> 15;
            x *= 0x2C1B3C6Du;
            x ^= x >> 12;
            ring[i] = floatOf (x);
        }
    }

    void writeRing (FuzzedDataProvider& in, float* ring)
    {
        const auto first = in.ConsumeIntegralInRange<std::size_t> (0, ringSamples - 1);
        const auto count = std::min (in.ConsumeIntegralInRange<std::size_t> (0, 4096), ringSamples - first);
        fillRing (ring, first, count, in.ConsumeIntegral<std::uint32_t>());
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    ready();
    FuzzedDataProvider in (data, size);
    auto& l = links();

    // The same starting region for every input, so a crash reproduces alone.
    auto* h = l.serving->header();
    std::memset (static_cast<void*> (h), 0, headerBytes);
    fillRing (l.serving->samples(), 0, ringSamples, in.ConsumeIntegral<std::uint32_t>());
    h->magic = in.ConsumeIntegral<std::uint32_t>();
    h->version = in.ConsumeIntegral<std::uint32_t>();
    h->channels = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t> (0, 20) : in.ConsumeIntegral<std::uint32_t>();
    h->capacityFrames = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t> (0, 10000) : in.ConsumeIntegral<std::uint32_t>();
    h->hostSampleRate = in.ConsumeIntegral<std::uint32_t>();
    h->hostBlockSize = in.ConsumeIntegral<std::uint32_t>();
    h->flags = in.ConsumeIntegral<std::uint32_t>();
    h->underrunCount = in.ConsumeIntegral<std::uint32_t>();
    h->readPos = in.ConsumeIntegral<std::uint64_t>();
    h->writePos = pickWritePos (in, *h);
    h->hostHeartbeatNs = in.ConsumeIntegral<std::uint64_t>();
    h->appHeartbeatNs = in.ConsumeIntegral<std::uint64_t>();
    for (int chunks = in.ConsumeIntegralInRange (0, 3); chunks > 0; --chunks)
        writeRing (in, l.serving->samples());

    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step)
    {
        // Operations that hand the region over leave no standby link behind.
        if (l.watching == nullptr)
        {
            l.watching = std::make_unique<MonitorShmHost>();
            CHECK (l.watching->open() && l.watching->isStandby());
        }
        auto& serving = *l.serving;
        auto& watching = *l.watching;

        switch (in.ConsumeIntegralInRange (0, 12))
        {
            case 0: configure (in, serving); break;
            case 1: case 2: pull (in, serving); break;
            case 3: checkLiveness (serving); checkLiveness (watching); break;
            case 4:
                expectAccessorsRead (serving, fieldsOf (*serving.header()));
                expectAccessorsRead (watching, fieldsOf (*serving.header()));
                CHECK (watching.header() != serving.header()); // a mapping of its own
                CHECK (serving.samples() == reinterpret_cast<float*> (reinterpret_cast<std::uint8_t*> (serving.header()) + headerBytes));
                break;
            case 5: takeOverWhileServed(); break;
            case 6: heartbeat (serving); heartbeat (watching); break;
            case 7: in.ConsumeBool() ? pull (in, watching) : configure (in, watching); break;
            case 8: handOver(); break;
            case 9: if (in.ConsumeIntegralInRange (0, 3) == 0) reopen(); break;
            case 10: resizeUnderStandby (in); break;
            case 11: writeField (in, *serving.header()); break;
            default: writeRing (in, serving.samples()); break;
        }
    }
    return 0;
}
