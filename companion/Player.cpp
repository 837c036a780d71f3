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

// Where the plug-in's reader is, as the lines say it: one state, changed
// in `watchReader` alone.
enum class Reader
{
    unknown, // nothing said yet
    unserved, // no plug-in serves the region
    served, // served, and the reader has not moved yet
    reading,
    stalled // it had read, and has read nothing for stallSeconds
};

// Watches the published format, the lead the writer keeps and the reader, and says what changed.
class Watcher
{
public:
    Watcher (const PlayerOptions& o) : options (o) {}

    // A claim: the format and the lead are said again.
    void claimed (std::uint64_t claims)
    {
        finish();
        announcedLead = pendingLead = options.leadFrames;
        unservableBlock = 0;
        lastRate = lastChannels = 0;
        say (PlayerEvent::Kind::claim,
             "claim " + std::to_string (claims) + ": a plug-in claimed the region; writing from frame 0");
    }

    void look (const kw_state& now)
    {
        watchReader (now);
        if (now.served)
            watchFormat (now);
        watchLead (now);
    }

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
    // The format line once a served plug-in has pulled a block, so it gives that block.
    void watchFormat (const kw_state& now)
    {
        if (now.block == 0 || now.rate == 0 || (now.rate == lastRate && now.channels == lastChannels))
            return;
        say (PlayerEvent::Kind::format, "format: " + std::to_string (now.rate) + " Hz, "
                                            + standin::counted (now.channels, "channel", "channels") + " (block "
                                            + standin::counted (now.block, "frame", "frames") + ")");
        lastRate = now.rate;
        lastChannels = now.channels;
    }

    // The writer keeps its lead from the blocks pulled since the claim; a
    // raise is said once it has held still for a while (or at the end), not
    // at every step of blocks that grow.
    void watchLead (const kw_state& now)
    {
        if (now.block == 0)
            return; // no pull since the claim: the writer fills the ring
        if (now.slots != 0 && now.largest_block > now.slots && now.largest_block != unservableBlock)
        {
            unservableBlock = now.largest_block;
            say (PlayerEvent::Kind::unservable, "unservable: the plug-in's block of "
                                                    + std::to_string (now.largest_block)
                                                    + " frames is more than the ring holds ("
                                                    + std::to_string (now.slots) + "); every block will underrun");
        }
        const auto at = Clock::now();
        if (now.lead != pendingLead)
        {
            pendingLead = now.lead;
            pendingBlock = now.largest_block;
            pendingSince = at;
        }
        if (pendingLead > announcedLead && at - pendingSince >= settle)
            finish();
    }

    void watchReader (const kw_state& now)
    {
        const auto at = Clock::now();
        if (! now.served)
        {
            if (reader == Reader::unknown)
                say (PlayerEvent::Kind::unserved, "waiting: no plug-in serves the region");
            else if (reader != Reader::unserved)
                say (PlayerEvent::Kind::released, "released: no plug-in serves the region now");
            reader = Reader::unserved;
            lastReadPos = now.position - now.buffered;
            return;
        }
        const auto readPos = now.position - now.buffered;
        if (reader == Reader::unknown || reader == Reader::unserved)
            reader = Reader::served;
        if (readPos != lastReadPos)
        {
            if (reader == Reader::stalled)
                say (PlayerEvent::Kind::resumed, "resumed: the plug-in reads again after "
                                                     + seconds (std::chrono::duration<double> (at - lastRead).count()));
            reader = Reader::reading;
            lastReadPos = readPos;
            lastRead = at;
        }
        else if (reader == Reader::reading && std::chrono::duration<double> (at - lastRead).count() >= stallSeconds)
        {
            reader = Reader::stalled;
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
    std::uint32_t lastRate = 0, lastChannels = 0, unservableBlock = 0;
    std::uint32_t announcedLead = options.leadFrames, pendingLead = options.leadFrames, pendingBlock = 0;
    Clock::time_point pendingSince = Clock::now();
    Reader reader = Reader::unknown;
    std::uint64_t lastReadPos = 0;
    Clock::time_point lastRead = Clock::now();
};

// Renders what the writer wants now (its lead, or with `paced` false all
// the ring has room for) at the position and format it gives. The reader's
// own pace is the clock, so after a stall of either side the lead is back
// within a tick, where pacing by the time owed would keep a full ring (and
// its latency) for good.
std::uint64_t topUp (RegionWriter& writer, Source& source, std::vector<float>& scratch, std::uint32_t leastLead,
                     bool paced)
{
    kw_format format;
    std::uint64_t want = writer.wanted (leastLead, format);
    if (format.channels == 0)
        return 0;
    if (! paced)
        want = writer.freeFrames();
    if (want == 0)
        return 0;
    source.render (scratch.data(), format.position, (std::uint32_t) want, format.channels,
                   format.rate != 0 ? format.rate : defaultRate);
    return writer.write (format, scratch.data(), (std::uint32_t) want);
}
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
    if (options.heartbeat)
        writer.stamp(); // from now on at every call, and appLive set again after each claim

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
            watcher.claimed (++stats.claimsSeen);
        stats.framesWritten += topUp (writer, source, scratch, options.leadFrames, options.paced);
        const auto now = writer.state();
        watcher.look (now);
        stats.leadFrames = now.block != 0 ? now.lead : std::max (options.leadFrames, now.lead);
        if (options.onTick && now.mapped)
            options.onTick ({ now.buffered, now.rate, now.channels, now.underruns, stats.leadFrames, now.served != 0 });
        // Absolute wakeups: a late one is not carried into the next.
        wake = std::max (wake + topUpInterval (now.block, now.rate), Clock::now());
        std::this_thread::sleep_until (wake);
    }
    watcher.finish();
    return stats;
}

} // namespace kestrune::companion
