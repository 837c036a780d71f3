#include "Player.h"

#include "Counted.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace kestrune::companion
{

namespace
{
constexpr std::uint32_t defaultRate = 48000;
constexpr auto idleTick = std::chrono::milliseconds (2);
// A reader that has taken nothing for this long, after it had read, stalled.
constexpr double stallSeconds = 1.0;
// How long a raised lead must hold before it is said.
constexpr auto settle = std::chrono::milliseconds (500);
// Where JACK's clients usually run: above every ordinary thread, below
// the kernel's interrupt threads' defaults.
constexpr int realtimePriority = 70;

using Clock = std::chrono::steady_clock;

// SCHED_FIFO for the writer, as JACK asks for its process threads: under
// load an ordinary thread's wakeup waits behind other work for
// milliseconds, and the lead must cover the longest such wait.
std::string askForRealtime()
{
    int policy = SCHED_OTHER;
    sched_param param {};
    if (::pthread_getschedparam (::pthread_self(), &policy, &param) == 0
        && (policy == SCHED_FIFO || policy == SCHED_RR))
        return std::string ("realtime: the writer runs ") + (policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR")
               + " at priority " + std::to_string (param.sched_priority) + ", as started";
    param.sched_priority = std::min (realtimePriority, ::sched_get_priority_max (SCHED_FIFO));
    const int refused = ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param);
    if (refused == 0)
        return "realtime: the writer runs SCHED_FIFO at priority " + std::to_string (param.sched_priority);
    return std::string ("realtime: SCHED_FIFO not granted (") + std::strerror (refused)
           + "); the writer runs at normal priority, so a loaded machine may need a longer --lead";
}

// Watches the published format, the blocks pulled and the reader, and says what changed.
class Watcher
{
public:
    Watcher (const PlayerOptions& o) : options (o) {}

    // A claim resets the positions and the count: no pull, and the blocks are learnt again.
    void claimed (std::uint64_t claims, const MonitorShmHeader& h)
    {
        finish();
        pullReadPos = h.readPos.load (std::memory_order_acquire);
        pullUnderruns = h.underrunCount.load (std::memory_order_acquire);
        pullChannels = h.channels.load (std::memory_order_relaxed);
        lastPulled = 0;
        largestBlock = 0;
        smallestBlock = ~0u;
        unservableBlock = 0;
        announcedLead = pendingLead = options.leadFrames;
        lastRate = lastChannels = 0;
        say (PlayerEvent::Kind::claim,
             "claim " + std::to_string (claims) + ": a plug-in claimed the region; writing from frame 0");
    }

    // The lead to keep now.
    std::uint32_t look (const RegionWriter& writer)
    {
        const auto* h = writer.header();
        if (h == nullptr)
            return options.leadFrames;
        const bool served = writer.served();
        watchReader (served, *h);
        if (served)
            watchFormat (writer);
        return keptLead (writer);
    }

    // The length of the block the plug-in pulled last, 0 while none was seen.
    std::uint32_t pulledBlock() const { return lastPulled; }

    // Says a raise of the lead not yet said.
    void finish()
    {
        if (pendingLead <= announcedLead)
            return;
        say (PlayerEvent::Kind::leadRaised, "lead raised to " + std::to_string (pendingLead)
                                                + " frames for the plug-in's blocks of " + std::to_string (pendingBlock)
                                                + " (--lead " + std::to_string (options.leadFrames) + ")");
        announcedLead = pendingLead;
    }

private:
    // The preparation announces the host's maximum block (1024 from JUCE's
    // AAX layer, whatever the host runs); only a pull (the reader moved or
    // counted underruns, the channels unchanged) tells the real block,
    // which every block stores before it reads.
    void watchPulls (const MonitorShmHeader& h)
    {
        const auto read = h.readPos.load (std::memory_order_acquire);
        const auto underruns = h.underrunCount.load (std::memory_order_acquire);
        const auto channels = h.channels.load (std::memory_order_relaxed);
        const bool pulled = (read != pullReadPos || underruns != pullUnderruns) && channels == pullChannels;
        pullReadPos = read;
        pullUnderruns = underruns;
        pullChannels = channels;
        if (pulled)
            lastPulled = h.hostBlockSize.load (std::memory_order_relaxed);
    }

    // The format line once a served plug-in has pulled a block, so it gives that block.
    void watchFormat (const RegionWriter& writer)
    {
        const auto rate = writer.hostSampleRate();
        const auto channels = writer.header()->channels.load (std::memory_order_relaxed);
        if (lastPulled == 0 || rate == 0 || (rate == lastRate && channels == lastChannels))
            return;
        say (PlayerEvent::Kind::format, "format: " + std::to_string (rate) + " Hz, "
                                            + standin::counted (channels, "channel", "channels") + " (block "
                                            + standin::counted (lastPulled, "frame", "frames") + ")");
        lastRate = rate;
        lastChannels = channels;
    }

    std::uint32_t keptLead (const RegionWriter& writer)
    {
        if (lastPulled != 0)
        {
            largestBlock = std::max (largestBlock, lastPulled);
            smallestBlock = std::min (smallestBlock, lastPulled);
        }
        const auto slots = writer.slots();
        if (slots != 0 && largestBlock > slots && largestBlock != unservableBlock)
        {
            unservableBlock = largestBlock;
            say (PlayerEvent::Kind::unservable, "unservable: the plug-in's block of " + std::to_string (largestBlock)
                                                    + " frames is more than the ring holds (" + std::to_string (slots)
                                                    + "); every block will underrun");
        }
        const auto rate = writer.hostSampleRate();
        const auto lead = leadFor (options.leadFrames, largestBlock, largestBlock != 0 && smallestBlock != largestBlock,
                                   rate != 0 ? rate : defaultRate, slots);
        // Blocks of changing length raise it step by step: said once it
        // has held still for a while (or at the end), not at every step.
        const auto now = Clock::now();
        if (lead != pendingLead)
        {
            pendingLead = lead;
            pendingBlock = largestBlock;
            pendingSince = now;
        }
        if (pendingLead > announcedLead && now - pendingSince >= settle)
            finish();
        return slots != 0 ? lead : options.leadFrames; // no ring yet: the least it will keep
    }

    void watchReader (bool served, const MonitorShmHeader& h)
    {
        watchPulls (h);
        const auto readPos = pullReadPos;
        const auto now = Clock::now();
        if (! served && (wasServed || ! saidUnserved))
            say (wasServed ? PlayerEvent::Kind::released : PlayerEvent::Kind::unserved,
                 wasServed ? "released: no plug-in serves the region now" : "waiting: no plug-in serves the region");
        saidUnserved = saidUnserved || ! served;
        wasServed = served;
        if (! served)
        {
            readerMoved = stalled = false; // a reader gone is not a reader stalled
            lastReadPos = readPos;
            return;
        }
        if (readPos != lastReadPos)
        {
            if (stalled)
                say (PlayerEvent::Kind::resumed,
                     "resumed: the plug-in reads again after "
                         + seconds (std::chrono::duration<double> (now - lastRead).count()));
            stalled = false;
            readerMoved = true;
            lastReadPos = readPos;
            lastRead = now;
        }
        else if (readerMoved && ! stalled && std::chrono::duration<double> (now - lastRead).count() >= stallSeconds)
        {
            stalled = true;
            say (PlayerEvent::Kind::stalled, "stalled: the plug-in has read nothing for " + seconds (stallSeconds));
        }
    }

    static std::string seconds (double s)
    {
        char text[32];
        std::snprintf (text, sizeof text, "%.1f s", s);
        return text;
    }

    void say (PlayerEvent::Kind kind, std::string text)
    {
        if (options.onEvent)
            options.onEvent ({ kind, std::move (text) });
    }

    const PlayerOptions& options;
    std::uint32_t lastRate = 0, lastChannels = 0, largestBlock = 0, smallestBlock = ~0u, unservableBlock = 0,
                  lastPulled = 0;
    std::uint32_t announcedLead = options.leadFrames, pendingLead = options.leadFrames, pendingBlock = 0;
    std::uint64_t pullReadPos = 0, pullUnderruns = 0;
    std::uint32_t pullChannels = 0;
    Clock::time_point pendingSince = Clock::now();
    std::uint64_t lastReadPos = 0;
    Clock::time_point lastRead = Clock::now();
    bool readerMoved = false, stalled = false, wasServed = false, saidUnserved = false;
};

// Tops the ring up to the lead and no further. The reader's own pace is
// the clock, so after a stall of either side the lead is back within a
// tick, where pacing by the time owed would keep a full ring (and its
// latency) for good.
std::uint64_t topUp (RegionWriter& writer, Source& source, std::vector<float>& scratch, std::uint32_t lead, bool paced)
{
    const auto stride = writer.stride();
    if (stride == 0)
        return 0;
    const auto rate = writer.hostSampleRate() != 0 ? writer.hostSampleRate() : defaultRate;
    std::uint64_t want = std::min<std::uint64_t> (writer.freeFrames(), ringFrames);
    if (paced)
    {
        const auto buffered = writer.buffered();
        want = std::min<std::uint64_t> (want, buffered < lead ? lead - buffered : 0);
    }
    if (want == 0)
        return 0;
    source.render (scratch.data(), writer.appendPosition(), (std::uint32_t) want, stride, rate);
    return writer.append (scratch.data(), want, stride);
}
}

std::uint32_t leadFor (std::uint32_t wanted, std::uint32_t largestBlock, bool blocksVary, std::uint32_t rate,
                       std::uint32_t slots)
{
    const auto covering = (std::uint64_t) largestBlock + (blocksVary ? (std::uint64_t) rate / 100 : 0);
    return (std::uint32_t) std::min<std::uint64_t> (std::max<std::uint64_t> (wanted, covering), slots);
}

std::chrono::microseconds topUpInterval (std::uint32_t block, std::uint32_t rate)
{
    if (block == 0 || rate == 0)
        return idleTick;
    const auto quarter = std::chrono::microseconds ((std::uint64_t) block * 250000u / rate);
    return std::clamp<std::chrono::microseconds> (quarter, std::chrono::microseconds (100), idleTick);
}

PlayerStats play (RegionWriter& writer, Source& source, const PlayerOptions& options, const std::atomic<bool>& stop)
{
    PlayerStats stats;
    std::vector<float> scratch ((std::size_t) ringFrames * maxChannels);
    Watcher watcher (options);
    if (options.realtime && options.onEvent)
        options.onEvent ({ PlayerEvent::Kind::scheduling, askForRealtime() });
    else if (options.realtime)
        askForRealtime();

    const auto start = Clock::now();
    auto wake = start;

    while (! stop.load (std::memory_order_relaxed))
    {
        const double elapsed = std::chrono::duration<double> (Clock::now() - start).count();
        if (options.seconds > 0 && elapsed >= options.seconds)
            break;

        if (writer.reopenIfReplaced())
            ++stats.reopens;
        if (writer.claimNoticed())
            watcher.claimed (++stats.claimsSeen, *writer.header());
        if (options.heartbeat)
            writer.stamp();

        const auto lead = watcher.look (writer);
        stats.leadFrames = lead;
        stats.framesWritten += topUp (writer, source, scratch, lead, options.paced);
        if (options.onTick && writer.header() != nullptr)
            options.onTick ({ writer.buffered(), writer.hostSampleRate(),
                              writer.header()->channels.load (std::memory_order_relaxed),
                              writer.header()->underrunCount.load (std::memory_order_relaxed), lead, writer.served() });
        // Absolute wakeups: a late one is not carried into the next.
        wake = std::max (wake + topUpInterval (watcher.pulledBlock(), writer.hostSampleRate()), Clock::now());
        std::this_thread::sleep_until (wake);
    }
    watcher.finish();
    return stats;
}

} // namespace kestrune::companion
