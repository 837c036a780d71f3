// Side by side, on the same ring and the same output layout in one run:
//   pull/...          MonitorShmHost::pullPlanar as built (--kernel NAME: through
//                     that copy tier's kernels instead of the processor's own)
//   copy/...          the same copy alone, without the pull around it
//   literal/...       the frame-by-frame form (ReferencePull.h)
//   memcpy/...        memcpy of the same bytes out of the same ring runs: the limit
//   loop/...          the same bytes through a plain loop of 256-bit loads and
//                     stores: what an ordinary copy pays (memcpy changes its
//                     method with the size; bench/README.md says where)
//   deinterleave/...  juce::AudioData::deinterleaveSamples on the same frames
//   processBlock/...  the processor's whole audio callback with the link active
//   aaxProcess/...    one call of the AAX module's native process procedure on the
//                     same block: JUCE's AAX client around the same processBlock
// Names are impl/layout/frames/wrap|nowrap; bench/report.py turns them into a table.
// Beside them: heartbeat (the admission, the flag and the clock every pull
// ends with) and clock (the clock read alone).
//
// The ring is kept full (writePos a whole ring ahead of readPos, both reset
// before every iteration by two header stores) so every frame is copied. The
// data stay in cache across iterations, so this measures the copy, not DRAM.
// The process claims this user's real region file, as a plug-in instance would.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <sys/personality.h>
#endif

#include "MonitorShmHost.h"
#include "PlanarCopy.h"
#include "RegionFormat.h"
#include "ReferencePull.h"
#if KESTRUNE_BENCH_LOCK_TABLE
#include "LockTable.h"
#endif

#if KESTRUNE_BENCH_JUCE
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include "PluginProcessor.h"
#include "aax/Instance.h"
#include "aax/Module.h"
#include "aax/Playback.h"
#endif

namespace
{
using kestrune::MonitorShmHeader;
using kestrune::MonitorShmHost;
using kestrune::ringFrames;

constexpr auto relaxed = std::memory_order_relaxed;

struct Layout
{
    const char* name;
    int channels;
};

constexpr Layout layouts[] = { { "stereo", 2 }, { "5.1", 6 }, { "7.1.4", 12 }, { "16ch", 16 } };
constexpr int blocks[] = { 32, 64, 256, 512, 2048 };

// Audio-like samples, the same for every run.
void fillRing (float* ring)
{
    std::mt19937 rng (42);
    std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
    for (std::size_t i = 0; i < (std::size_t) ringFrames * kestrune::maxChannels; ++i)
        ring[i] = sample (rng);
}

// Where a block starts: at slot 0, or so that half of it lies before the
// ring's end and half after. Positions above 2^32 on purpose.
std::uint64_t startPosition (int frames, bool wrap)
{
    const std::uint64_t base = (1ull << 32) + 16 * (std::uint64_t) ringFrames;
    return wrap ? base + ringFrames - (std::uint64_t) frames / 2 : base;
}

// Why the region could not be claimed: the check the file at the path fails,
// or who holds its lock ("process 1234 (kestrune-host) serves it").
std::string whyNotClaimed()
{
    const auto path = MonitorShmHost::defaultPath();
    if (const auto check = kestrune::checkRegionFile (path); ! check.why.empty())
        return "no usable region at " + path + ": " + check.why;
#if KESTRUNE_BENCH_LOCK_TABLE
    const auto holder = kestrune::standin::describeHolder (path);
#else
    const std::string holder = "another process";
#endif
    return holder + " serves " + path
           + ", and the benchmarks claim it; close that host first,"
             " or run as another user, who has a region of their own";
}

// The link the pull benchmarks drain; released while a processor holds the region.
// It starts on a page of its own: its counters, touched by every pull, keep
// their place within the page whatever the heap held before.
class BenchLink
{
public:
    // One try, never a wait: beside a server the run is refused at once, and
    // a processor of this run has let go of the region before it returns.
    static MonitorShmHost* acquire()
    {
        if (! link.has_value())
        {
            link.emplace();
            if (! link->open() || ! link->isActive())
            {
                link.reset();
                return nullptr;
            }
            fillRing (link->samples());
        }
        return &*link;
    }

    static void release() { link.reset(); }

private:
    alignas (4096) static inline std::optional<MonitorShmHost> link;
};

// Where the heap put a buffer moved the figures of memcpy and of the pull by
// up to 2x from one build to the next, both ways: more than any change of the
// link's code. So each measured buffer starts on a page boundary, at the same
// place relative to the ring (256 bytes into its mapping's first page) in
// every build and run, whatever was allocated before it.
template <typename T>
class Placed
{
public:
    static constexpr std::size_t pageBytes = 4096;

    explicit Placed (std::size_t count)
        : storage (static_cast<T*> (std::aligned_alloc (pageBytes, roundedUp (count * sizeof (T)))))
    {
        if (storage == nullptr)
            throw std::bad_alloc();
        std::fill (storage.get(), storage.get() + count, T {});
    }

    T* data() const { return storage.get(); }

private:
    struct Free
    {
        void operator() (T* p) const { std::free (p); }
    };

    // aligned_alloc takes whole pages only.
    static std::size_t roundedUp (std::size_t bytes)
    {
        return std::max<std::size_t> (1, (bytes + pageBytes - 1) / pageBytes) * pageBytes;
    }

    std::unique_ptr<T, Free> storage;
};

// Channels laid out one after the other, as an AudioBuffer<float> holds them.
class Planar
{
public:
    Planar (int channels, int frames)
        : count ((std::size_t) channels), storage (count * (std::size_t) frames), pointers (2 * count)
    {
        for (std::size_t k = 0; k < count; ++k)
            pointers.data()[k] = storage.data() + k * (std::size_t) frames;
    }

    // The channels from frame `offset` on, kept beside the channels' own pointers.
    float* const* at (int offset)
    {
        float** shifted = pointers.data() + count;
        for (std::size_t k = 0; k < count; ++k)
            shifted[k] = pointers.data()[k] + offset;
        return shifted;
    }

    float* const* data() { return pointers.data(); }

private:
    std::size_t count;
    Placed<float> storage;
    Placed<float*> pointers;
};

void setCounters (benchmark::State& state, int channels, int frames)
{
    state.counters["frames_per_s"] =
        benchmark::Counter ((double) frames, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed ((int64_t) state.iterations() * frames * channels * (int64_t) sizeof (float));
}

enum class Impl
{
    pull,
    copy,
    literal,
    memcpy,
    loop,
    deinterleave
};

// The copy tier the pull and copy rows run: the processor's own unless
// --kernel named another. Set once in main, before any benchmark runs.
kestrune::PlanarCopy chosenCopy = nullptr;

// The timed loops, never inlined and each on a cache line of its own: the
// code around them changes with the link's inline members from one build to
// the next, and where a loop began alone moved memcpy's rows by up to 15%
// between two builds of this same file.
[[gnu::noinline, gnu::aligned (64)]] void timePull (benchmark::State& state, MonitorShmHost& link, MonitorShmHeader& h,
                                                    std::uint64_t start, float* const* out, int channels, int frames)
{
    for (auto _ : state)
    {
        h.readPos.store (start, relaxed);
        h.writePos.store (start + ringFrames, relaxed);
        if (chosenCopy == nullptr)
            link.pullPlanar (out, channels, frames);
        else
            link.pullPlanar (out, channels, frames, chosenCopy);
        benchmark::ClobberMemory();
    }
}

[[gnu::noinline, gnu::aligned (64)]] void timeCopy (benchmark::State& state, const float* first, const float* ring,
                                                    int firstRun, float* const* out, int channels, int frames)
{
    const kestrune::PlanarCopy copy = chosenCopy == nullptr ? kestrune::copyFramesToPlanar : chosenCopy;
    for (auto _ : state)
    {
        copy (first, ring, (std::uint32_t) firstRun, (std::uint32_t) frames, (std::uint32_t) channels, out, channels);
        benchmark::ClobberMemory();
    }
}

[[gnu::noinline, gnu::aligned (64)]] void timeLiteral (benchmark::State& state, MonitorShmHost& link,
                                                       MonitorShmHeader& h, std::uint64_t start, float* const* out,
                                                       int channels, int frames)
{
    for (auto _ : state)
    {
        h.readPos.store (start, relaxed);
        h.writePos.store (start + ringFrames, relaxed);
        kestrune::reference::pullPlanar (link, out, channels, frames);
        benchmark::ClobberMemory();
    }
}

[[gnu::noinline, gnu::aligned (64)]] void timeMemcpy (benchmark::State& state, float* flat, const float* first,
                                                      std::size_t firstBytes, const float* ring, std::size_t restBytes)
{
    for (auto _ : state)
    {
        std::memcpy (flat, first, firstBytes);
        if (restBytes > 0)
            std::memcpy (reinterpret_cast<char*> (flat) + firstBytes, ring, restBytes);
        benchmark::DoNotOptimize (flat);
        benchmark::ClobberMemory();
    }
}

#if defined(__x86_64__)
[[gnu::always_inline, gnu::target ("avx")]] inline void copyLoop (float* to, const float* from, std::size_t floats)
{
    // Four vectors a step, as a loop of one was bound by its own counting.
    std::size_t k = 0;
    for (; k + 32 <= floats; k += 32)
    {
        const __m256 a = _mm256_loadu_ps (from + k), b = _mm256_loadu_ps (from + k + 8);
        const __m256 c = _mm256_loadu_ps (from + k + 16), d = _mm256_loadu_ps (from + k + 24);
        _mm256_storeu_ps (to + k, a);
        _mm256_storeu_ps (to + k + 8, b);
        _mm256_storeu_ps (to + k + 16, c);
        _mm256_storeu_ps (to + k + 24, d);
    }
    for (; k + 8 <= floats; k += 8)
        _mm256_storeu_ps (to + k, _mm256_loadu_ps (from + k));
    for (; k < floats; ++k)
        to[k] = from[k];
}

[[gnu::noinline, gnu::aligned (64), gnu::target ("avx")]] void timeLoop (benchmark::State& state, float* flat,
                                                                         const float* first, std::size_t firstFloats,
                                                                         const float* ring, std::size_t restFloats)
{
    for (auto _ : state)
    {
        copyLoop (flat, first, firstFloats);
        copyLoop (flat + firstFloats, ring, restFloats);
        benchmark::DoNotOptimize (flat);
        benchmark::ClobberMemory();
    }
}
#endif

#if KESTRUNE_BENCH_JUCE
[[gnu::noinline, gnu::aligned (64)]] void timeDeinterleave (benchmark::State& state, const float* first,
                                                            const float* ring, int firstRun, int frames,
                                                            float* const* out, float* const* rest, int channels)
{
    using Float = juce::AudioData::Format<juce::AudioData::Float32, juce::AudioData::NativeEndian>;
    using Source = juce::AudioData::InterleavedSource<Float>;
    using Dest = juce::AudioData::NonInterleavedDest<Float>;
    for (auto _ : state)
    {
        juce::AudioData::deinterleaveSamples (Source { first, channels }, Dest { out, channels }, firstRun);
        if (frames > firstRun)
            juce::AudioData::deinterleaveSamples (Source { ring, channels }, Dest { rest, channels },
                                                  frames - firstRun);
        benchmark::ClobberMemory();
    }
}
#endif

void benchCopy (benchmark::State& state, Impl impl, int channels, int frames, bool wrap)
{
    MonitorShmHost* link = BenchLink::acquire();
    if (link == nullptr)
    {
        state.SkipWithError (("could not claim the region: " + whyNotClaimed()).c_str());
        return;
    }

    MonitorShmHeader& h = *link->header();
    h.channels.store ((std::uint32_t) channels);
    h.capacityFrames.store (ringFrames);

    const std::uint64_t start = startPosition (frames, wrap);
    const std::uint64_t slot = start % ringFrames;
    const int firstRun = (int) std::min<std::uint64_t> ((std::uint64_t) frames, ringFrames - slot);
    const float* ring = link->samples();
    const float* first = ring + slot * (std::uint64_t) channels;
    Planar out (channels, frames);
    const std::size_t frameBytes = (std::size_t) channels * sizeof (float);
    const std::size_t firstBytes = (std::size_t) firstRun * frameBytes;
    const std::size_t restBytes = (std::size_t) (frames - firstRun) * frameBytes;
    const Placed<float> flat ((std::size_t) channels * (std::size_t) frames);
    const std::uint32_t underrunsBefore = h.underrunCount.load();

    switch (impl)
    {
        case Impl::pull:
        case Impl::literal:
            if (impl == Impl::pull)
                timePull (state, *link, h, start, out.data(), channels, frames);
            else
                timeLiteral (state, *link, h, start, out.data(), channels, frames);
            if (h.readPos.load() != start + (std::uint64_t) frames || h.underrunCount.load() != underrunsBefore)
                state.SkipWithError ("the pull did not copy the whole block");
            break;

        case Impl::copy: timeCopy (state, first, ring, firstRun, out.data(), channels, frames); break;

        case Impl::memcpy: timeMemcpy (state, flat.data(), first, firstBytes, ring, restBytes); break;

        case Impl::loop:
#if defined(__x86_64__)
            if (__builtin_cpu_supports ("avx"))
            {
                timeLoop (state, flat.data(), first, firstBytes / sizeof (float), ring, restBytes / sizeof (float));
                break;
            }
#endif
            state.SkipWithError ("this processor lacks AVX");
            return;

        case Impl::deinterleave:
#if KESTRUNE_BENCH_JUCE
            timeDeinterleave (state, first, ring, firstRun, frames, out.data(), out.at (firstRun), channels);
            break;
#else
            state.SkipWithError ("built without JUCE");
            return;
#endif
    }

    setCounters (state, channels, frames);
}

// The fixed part of every pull: the heartbeat's flag update and clock read.
void benchHeartbeat (benchmark::State& state)
{
    MonitorShmHost* link = BenchLink::acquire();
    if (link == nullptr)
    {
        state.SkipWithError (("could not claim the region: " + whyNotClaimed()).c_str());
        return;
    }
    for (auto _ : state)
        link->touchHeartbeat();
}

// The wall-clock read alone, the one system call the audio path may make.
void benchClock (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (kestrune::nowNs());
}

#if KESTRUNE_BENCH_JUCE
// A mapping of the region of our own, as the companion application has it.
class RegionMap
{
public:
    RegionMap()
    {
        fd = kestrune::openRegionFile (MonitorShmHost::defaultPath(), false);
        if (fd >= 0)
            mapping = kestrune::mapSizedRegion (fd);
    }

    ~RegionMap()
    {
        kestrune::unmapRegion (mapping);
        if (fd >= 0)
            ::close (fd);
    }

    RegionMap (const RegionMap&) = delete;
    RegionMap& operator= (const RegionMap&) = delete;

    MonitorShmHeader* header() const { return mapping; }
    float* ring() const { return mapping == nullptr ? nullptr : kestrune::ringOf (mapping); }

private:
    int fd = -1;
    MonitorShmHeader* mapping = nullptr;
};

void benchProcessBlock (benchmark::State& state, juce::AudioChannelSet set, int frames)
{
    BenchLink::release(); // the processor's own link must win the region

    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    auto* monitor = dynamic_cast<KestruneMonitorAudioProcessor*> (processor.get());
    if (monitor == nullptr || ! monitor->isMonitorActive())
    {
        state.SkipWithError ("the processor's link is not active (is another instance serving the region?)");
        return;
    }

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    if (! processor->setBusesLayout (layout))
    {
        state.SkipWithError ("layout refused");
        return;
    }

    constexpr double rate = 48000.0;
    processor->setRateAndBufferSizeDetails (rate, frames);
    processor->prepareToPlay (rate, frames);

    RegionMap region;
    if (region.header() == nullptr)
    {
        state.SkipWithError ("could not map the region");
        return;
    }
    fillRing (region.ring());
    MonitorShmHeader& h = *region.header();

    const int channels = set.size();
    juce::AudioBuffer<float> buffer (channels, frames);
    juce::MidiBuffer midi;
    processor->processBlock (buffer, midi); // publishes the channel count before timing

    const std::uint64_t start = startPosition (frames, false) + 100;
    const std::uint32_t underrunsBefore = h.underrunCount.load();
    for (auto _ : state)
    {
        h.readPos.store (start, relaxed);
        h.writePos.store (start + ringFrames, relaxed);
        processor->processBlock (buffer, midi);
        benchmark::ClobberMemory();
    }
    if (h.readPos.load() != start + (std::uint64_t) frames || h.underrunCount.load() != underrunsBefore
        || h.channels.load() != (std::uint32_t) channels)
        state.SkipWithError ("processBlock did not play the whole block from the ring");

    processor->releaseResources();
    setCounters (state, channels, frames);
    state.counters["budget_ns"] = 1e9 * frames / rate;
}

// The module, loaded once for the whole run as a host loads it.
kestrune::aax::Module* benchModule()
{
    static std::unique_ptr<kestrune::aax::Module> module = []
    {
        kestrune::aax::LoadError error;
        return kestrune::aax::Module::load (kestrune::aax::builtModulePath(), error);
    }();
    return module.get();
}

void benchAaxProcess (benchmark::State& state, AAX_EStemFormat format, int frames)
{
    BenchLink::release(); // the instance's own link must win the region

    auto* module = benchModule();
    if (module == nullptr)
    {
        state.SkipWithError ("the AAX module did not load");
        return;
    }
    kestrune::aax::InstanceSetup setup;
    setup.stemFormat = format;
    setup.maxBlock = frames;
    setup.feedInputs = false; // the host's own work stays out of the figure
    std::string error;
    auto instance = kestrune::aax::Instance::create (*module, setup, error);
    if (instance == nullptr)
    {
        state.SkipWithError (error.c_str());
        return;
    }

    RegionMap region;
    if (region.header() == nullptr)
    {
        state.SkipWithError ("could not map the region");
        return;
    }
    fillRing (region.ring());
    MonitorShmHeader& h = *region.header();
    const std::vector<kestrune::aax::Instance*> instances { instance.get() };
    std::vector<void*> contexts;
    contexts.reserve (1);
    kestrune::aax::runCycle (instances, frames, contexts); // publishes the channel count before timing
    if (h.channels.load() != (std::uint32_t) instance->numOutputs())
    {
        state.SkipWithError ("the instance does not serve the region (is another instance serving it?)");
        return;
    }

    const std::uint64_t start = startPosition (frames, false) + 100;
    const std::uint32_t underrunsBefore = h.underrunCount.load();
    for (auto _ : state)
    {
        h.readPos.store (start, relaxed);
        h.writePos.store (start + ringFrames, relaxed);
        kestrune::aax::runCycle (instances, frames, contexts);
        benchmark::ClobberMemory();
    }
    if (h.readPos.load() != start + (std::uint64_t) frames || h.underrunCount.load() != underrunsBefore)
        state.SkipWithError ("the process call did not play the whole block from the ring");

    setCounters (state, instance->numOutputs(), frames);
    state.counters["budget_ns"] = 1e9 * frames / 48000.0;
}
#endif

// The fastest repetition: on a shared machine the other runs carry other
// programs' interference, which the copy's own cost does not.
double fastest (const std::vector<double>& runs)
{
    return runs.empty() ? 0.0 : *std::min_element (runs.begin(), runs.end());
}

void registerAll()
{
    static constexpr struct
    {
        Impl impl;
        const char* name;
    } impls[] = { { Impl::pull, "pull" },     { Impl::copy, "copy" }, { Impl::literal, "literal" },
                  { Impl::memcpy, "memcpy" }, { Impl::loop, "loop" }, { Impl::deinterleave, "deinterleave" } };

    for (const auto& layout : layouts)
        for (const int frames : blocks)
            for (const bool wrap : { false, true })
                for (const auto& impl : impls)
                {
#if ! KESTRUNE_BENCH_JUCE
                    if (impl.impl == Impl::deinterleave)
                        continue;
#endif
                    const std::string name = std::string (impl.name) + "/" + layout.name + "/" + std::to_string (frames)
                                             + (wrap ? "/wrap" : "/nowrap");
                    benchmark::RegisterBenchmark (name.c_str(), benchCopy, impl.impl, layout.channels, frames, wrap)
                        ->ComputeStatistics ("min", fastest);
                }

    benchmark::RegisterBenchmark ("heartbeat", benchHeartbeat)->ComputeStatistics ("min", fastest);
    benchmark::RegisterBenchmark ("clock", benchClock)->ComputeStatistics ("min", fastest);

#if KESTRUNE_BENCH_JUCE
    benchmark::RegisterBenchmark ("processBlock/7.1.4/64/nowrap", benchProcessBlock,
                                  juce::AudioChannelSet::create7point1point4(), 64)
        ->ComputeStatistics ("min", fastest);
    benchmark::RegisterBenchmark ("processBlock/stereo/512/nowrap", benchProcessBlock, juce::AudioChannelSet::stereo(),
                                  512)
        ->ComputeStatistics ("min", fastest);
    benchmark::RegisterBenchmark ("aaxProcess/7.1.4/64/nowrap", benchAaxProcess, AAX_eStemFormat_7_1_4, 64)
        ->ComputeStatistics ("min", fastest);
    benchmark::RegisterBenchmark ("aaxProcess/stereo/512/nowrap", benchAaxProcess, AAX_eStemFormat_Stereo, 512)
        ->ComputeStatistics ("min", fastest);
#endif
}
// Address randomisation puts the stack at another place within its page in
// every run, and that alone moved the rows of a few nanoseconds by up to a
// half from run to run. So the benchmark starts itself again with it off, as
// `setarch -R` would, under a fixed name; where that is refused it runs as is.
void runAtFixedAddresses (int argc, char** argv)
{
#if defined(__linux__)
    const int now = ::personality (0xffffffff);
    if (now == -1 || (now & ADDR_NO_RANDOMIZE) != 0 || ::personality ((unsigned long) now | ADDR_NO_RANDOMIZE) == -1)
        return;
    std::vector<char*> words (argv, argv + argc);
    std::string name = "kestrune-bench";
    words[0] = name.data();
    words.push_back (nullptr);
    ::execv ("/proc/self/exe", words.data());
    ::personality ((unsigned long) now); // not started again: run as we are
#else
    (void) argc;
    (void) argv;
#endif
}

// Takes --kernel NAME (or --kernel=NAME) out of the arguments and sets the
// tier the pull and copy rows run; the tier they run, or none, with the
// reason on stderr, for a name that is no tier or one this processor lacks.
std::optional<kestrune::CopyTier> chooseKernel (int& argc, char** argv)
{
    const char* name = nullptr;
    int kept = 1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--kernel" && i + 1 < argc)
            name = argv[++i];
        else if (word.rfind ("--kernel=", 0) == 0)
            name = argv[i] + 9;
        else if (word == "--kernel")
        {
            std::fprintf (stderr, "kestrune-bench: --kernel wants a value\n");
            return std::nullopt;
        }
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;

    const auto loaded = kestrune::loadedCopyTier();
    if (name == nullptr)
    {
        std::fprintf (stderr, "kestrune-bench: copy tier %s, the one this processor runs\n",
                      kestrune::copyTierName (loaded));
        return loaded;
    }
    std::string names;
    for (const auto tier : kestrune::copyTiers)
    {
        names += std::string (names.empty() ? "" : ", ") + kestrune::copyTierName (tier);
        if (std::strcmp (name, kestrune::copyTierName (tier)) != 0)
            continue;
        if (const char* lacks = kestrune::copyTierLacks (tier))
        {
            std::fprintf (stderr, "kestrune-bench: --kernel %s: this processor lacks %s (it runs %s)\n", name, lacks,
                          kestrune::copyTierName (loaded));
            return std::nullopt;
        }
        chosenCopy = kestrune::planarCopyOf (tier);
        std::fprintf (stderr, "kestrune-bench: copy tier %s, by --kernel (this processor runs %s)\n", name,
                      kestrune::copyTierName (loaded));
        return tier;
    }
    std::fprintf (stderr, "kestrune-bench: --kernel wants one of %s, not '%s'\n", names.c_str(), name);
    return std::nullopt;
}

// What report.py prints beside the table: the run's tier and how it was built.
void describeBuild (kestrune::CopyTier tier)
{
    benchmark::AddCustomContext ("copy_tier", kestrune::copyTierName (tier));
    benchmark::AddCustomContext ("loaded_tier", kestrune::copyTierName (kestrune::loadedCopyTier()));
#if defined(__clang__)
    benchmark::AddCustomContext ("compiler", std::string ("Clang ") + __clang_version__);
#elif defined(__GNUC__)
    benchmark::AddCustomContext ("compiler", std::string ("GCC ") + __VERSION__);
#endif
    benchmark::AddCustomContext ("build_type", KESTRUNE_BENCH_BUILD_TYPE);
}
} // namespace

int main (int argc, char** argv)
{
    runAtFixedAddresses (argc, argv);
    const auto tier = chooseKernel (argc, argv);
    if (! tier)
        return 2;
    describeBuild (*tier);
#if KESTRUNE_BENCH_JUCE
    juce::ScopedJuceInitialiser_GUI juce;
#endif
    registerAll();
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    // Every benchmark needs the region to itself: measuring beside a server
    // would only print an error per row and pass for a run.
    if (BenchLink::acquire() == nullptr)
    {
        std::fprintf (stderr, "kestrune-bench: %s\n", whyNotClaimed().c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    BenchLink::release();
    return 0;
}
