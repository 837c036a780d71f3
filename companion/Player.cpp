#include "Player.h"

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
}

PlayerStats play (RegionWriter& writer, Source& source, const PlayerOptions& options, const std::atomic<bool>& stop)
{
    PlayerStats stats;
    std::vector<float> scratch ((std::size_t) ringFrames * maxChannels);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();

    while (! stop.load (std::memory_order_relaxed))
    {
        const double elapsed = std::chrono::duration<double> (Clock::now() - start).count();
        if (options.seconds > 0 && elapsed >= options.seconds)
            break;

        if (writer.reopenIfReplaced())
            ++stats.reopens;
        if (writer.claimNoticed())
            ++stats.claimsSeen;
        if (options.heartbeat)
            writer.stamp();

        const auto stride = writer.stride();
        const auto rate = writer.hostSampleRate() != 0 ? writer.hostSampleRate() : defaultRate;
        if (stride != 0)
        {
            // Paced by the fill level: top the ring up to `leadFrames` ahead of
            // the reader and no further. The reader's own pace is the clock, so
            // after a stall of either side the lead is back within a tick,
            // where pacing by the time owed would keep a full ring (and its
            // latency) for good.
            std::uint64_t want = std::min<std::uint64_t> (writer.freeFrames(), ringFrames);
            if (options.paced)
            {
                const auto buffered = writer.buffered();
                want = std::min<std::uint64_t> (want, buffered < options.leadFrames ? options.leadFrames - buffered : 0);
            }
            if (want > 0)
            {
                source.render (scratch.data(), writer.appendPosition(), (std::uint32_t) want, stride, rate);
                stats.framesWritten += writer.append (scratch.data(), want, stride);
            }
        }
        std::this_thread::sleep_for (tick);
    }
    return stats;
}

} // namespace kestrune::companion
