#include "Player.h"

#include "Counted.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace kestrune::companion
{

namespace
{
    constexpr std::uint32_t defaultRate = 48000;
    constexpr auto tick = std::chrono::milliseconds (2);
    // A reader that has taken nothing for this long, after it had read, stalled.
    constexpr double stallSeconds = 1.0;
    // How long a raised lead must hold before it is said.
    constexpr auto settle = std::chrono::milliseconds (500);

    using Clock = std::chrono::steady_clock;

    // Watches the published format, the block and the reader, and says what changed.
    class Watcher
    {
    public:
        Watcher (const PlayerOptions& o) : options (o) {}

        void claimed (std::uint64_t claims)
        {
            finish();
            largestBlock = 0;
            unservableBlock = 0;
            announcedLead = pendingLead = options.leadFrames;
            lastRate = lastChannels = 0;
            say (PlayerEvent::Kind::claim, "claim " + std::to_string (claims) + ": a plug-in claimed the region; writing from frame 0");
        }

        // The lead to keep now.
        std::uint32_t look (const RegionWriter& writer)
        {
            const auto* h = writer.header();
            if (h == nullptr)
                return options.leadFrames;
            const auto rate = writer.hostSampleRate();
            const auto channels = h->channels.load (std::memory_order_relaxed);
            const auto block = h->hostBlockSize.load (std::memory_order_relaxed);
            // A claim clears the rate until the first audio callback publishes it.
            if (rate != 0 && (rate != lastRate || channels != lastChannels))
            {
                say (PlayerEvent::Kind::format, "format: " + std::to_string (rate) + " Hz, " + standin::counted (channels, "channel", "channels")
                                                    + " (block " + standin::counted (block, "frame", "frames") + ")");
                lastRate = rate;
                lastChannels = channels;
            }

            largestBlock = std::max (largestBlock, block);
            const auto slots = writer.slots();
            if (slots != 0 && largestBlock > slots && largestBlock != unservableBlock)
            {
                unservableBlock = largestBlock;
                say (PlayerEvent::Kind::unservable, "unservable: the plug-in's block of " + std::to_string (largestBlock)
                                                        + " frames is more than the ring holds (" + std::to_string (slots)
                                                        + "); every block will underrun");
            }
            const auto lead = leadFor (options.leadFrames, largestBlock, rate != 0 ? rate : defaultRate, slots);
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
            watchReader ((h->flags.load (std::memory_order_relaxed) & hostLive) != 0, h->readPos.load (std::memory_order_relaxed));
            return slots != 0 ? lead : options.leadFrames; // no ring yet: the least it will keep
        }

        // Says a raise of the lead not yet said.
        void finish()
        {
            if (pendingLead <= announcedLead)
                return;
            say (PlayerEvent::Kind::leadRaised, "lead raised to " + std::to_string (pendingLead) + " frames for the plug-in's blocks of "
                                                    + std::to_string (pendingBlock) + " (--lead " + std::to_string (options.leadFrames) + ")");
            announcedLead = pendingLead;
        }

    private:
        void watchReader (bool served, std::uint64_t readPos)
        {
            const auto now = Clock::now();
            if (wasServed && ! served)
                say (PlayerEvent::Kind::released, "released: no plug-in serves the region now");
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
                    say (PlayerEvent::Kind::resumed, "resumed: the plug-in reads again after "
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
        std::uint32_t lastRate = 0, lastChannels = 0, largestBlock = 0, unservableBlock = 0;
        std::uint32_t announcedLead = options.leadFrames, pendingLead = options.leadFrames, pendingBlock = 0;
        Clock::time_point pendingSince = Clock::now();
        std::uint64_t lastReadPos = 0;
        Clock::time_point lastRead = Clock::now();
        bool readerMoved = false, stalled = false, wasServed = false;
    };
}

std::uint32_t leadFor (std::uint32_t wanted, std::uint32_t largestBlock, std::uint32_t rate, std::uint32_t slots)
{
    const auto covering = (std::uint64_t) largestBlock + (std::uint64_t) rate / 100;
    return (std::uint32_t) std::min<std::uint64_t> (std::max<std::uint64_t> (wanted, covering), slots);
}

PlayerStats play (RegionWriter& writer, Source& source, const PlayerOptions& options, const std::atomic<bool>& stop)
{
    PlayerStats stats;
    std::vector<float> scratch ((std::size_t) ringFrames * maxChannels);
    Watcher watcher (options);

    const auto start = Clock::now();

    while (! stop.load (std::memory_order_relaxed))
    {
        const double elapsed = std::chrono::duration<double> (Clock::now() - start).count();
        if (options.seconds > 0 && elapsed >= options.seconds)
            break;

        if (writer.reopenIfReplaced())
            ++stats.reopens;
        if (writer.claimNoticed())
            watcher.claimed (++stats.claimsSeen);
        if (options.heartbeat)
            writer.stamp();

        const auto lead = watcher.look (writer);
        stats.leadFrames = lead;
        const auto stride = writer.stride();
        const auto rate = writer.hostSampleRate() != 0 ? writer.hostSampleRate() : defaultRate;
        if (stride != 0)
        {
            // Paced by the fill level: top the ring up to the lead and no
            // further. The reader's own pace is the clock, so after a stall
            // of either side the lead is back within a tick, where pacing by
            // the time owed would keep a full ring (and its latency) for good.
            std::uint64_t want = std::min<std::uint64_t> (writer.freeFrames(), ringFrames);
            if (options.paced)
            {
                const auto buffered = writer.buffered();
                want = std::min<std::uint64_t> (want, buffered < lead ? lead - buffered : 0);
            }
            if (want > 0)
            {
                source.render (scratch.data(), writer.appendPosition(), (std::uint32_t) want, stride, rate);
                stats.framesWritten += writer.append (scratch.data(), want, stride);
            }
        }
        if (options.onTick && writer.header() != nullptr)
            options.onTick ({ writer.buffered(), writer.hostSampleRate(), writer.header()->channels.load (std::memory_order_relaxed),
                              writer.header()->underrunCount.load (std::memory_order_relaxed), lead });
        std::this_thread::sleep_for (tick);
    }
    watcher.finish();
    return stats;
}

} // namespace kestrune::companion
