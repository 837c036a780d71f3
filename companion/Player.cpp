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
    auto clockStart = start;
    double produced = 0; // frames owed to the host's clock since clockStart, already written

    while (! stop.load (std::memory_order_relaxed))
    {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double> (now - start).count();
        if (options.seconds > 0 && elapsed >= options.seconds)
            break;

        if (writer.claimNoticed())
        {
            ++stats.claimsSeen;
            clockStart = now;
            produced = 0;
        }
        if (options.heartbeat)
            writer.stamp();

        const auto stride = writer.stride();
        const auto rate = writer.hostSampleRate() != 0 ? writer.hostSampleRate() : defaultRate;
        if (stride != 0)
        {
            // Keep `leadFrames` ahead of the reader; beyond that, produce at the
            // host's rate so the stand-in behaves like a real-time source.
            std::uint64_t want = std::min<std::uint64_t> (writer.freeFrames(), ringFrames);
            if (options.paced)
            {
                const double due = std::chrono::duration<double> (now - clockStart).count() * rate - produced;
                const auto lead = writer.buffered() < options.leadFrames ? options.leadFrames - writer.buffered() : 0;
                want = std::min<std::uint64_t> (want, (std::uint64_t) std::max<double> (due, (double) lead));
            }
            if (want > 0)
            {
                source.render (scratch.data(), writer.appendPosition(), (std::uint32_t) want, stride, rate);
                const auto written = writer.append (scratch.data(), want, stride);
                stats.framesWritten += written;
                produced += (double) written;
            }
        }
        std::this_thread::sleep_for (tick);
    }
    return stats;
}

} // namespace kestrune::companion
