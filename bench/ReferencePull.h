#pragma once
// The pull written out literally, frame by frame: one 64-bit modulo per frame
// and one store per non-null output channel per frame. Slow on purpose. It is
// the oracle the link's pullPlanar is checked against, bit for bit, and the
// ceiling the benchmark measures it against; it never ships in the plug-in.

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "MonitorShmHost.h"

namespace kestrune::reference
{

inline void pullPlanar (MonitorShmHost& host, float* const* outputs, int numChannels, int numFrames)
{
    MonitorShmHeader* header = host.header();
    if (outputs == nullptr || numFrames <= 0 || numChannels <= 0 || ! host.isActive() || header == nullptr)
        return;

    const std::uint32_t capacity = header->capacityFrames.load (std::memory_order_relaxed);
    const std::uint32_t channels = header->channels.load (std::memory_order_relaxed);
    if (capacity == 0 || channels == 0)
        return;

    const std::uint64_t slots = std::min (capacity, ringFrames);
    const std::uint64_t stride = std::min (channels, maxChannels);

    const std::uint64_t writePos = header->writePos.load (std::memory_order_acquire);
    const std::uint64_t readPos = header->readPos.load (std::memory_order_relaxed);
    std::uint64_t available = writePos > readPos ? writePos - readPos : 0;
    std::uint64_t position = readPos;
    if (available > slots)
    {
        position = writePos;
        available = 0;
    }

    const float* ring = host.samples();
    std::uint32_t underruns = 0;
    for (int j = 0; j < numFrames; ++j)
    {
        if (available == 0)
        {
            ++underruns;
            continue;
        }
        const float* frame = ring + (position % slots) * stride;
        for (int k = 0; k < numChannels; ++k)
        {
            if (outputs[k] == nullptr)
                continue;
            outputs[k][j] = (std::uint64_t) k < stride ? frame[k] : 0.0f;
        }
        ++position;
        --available;
    }

    header->readPos.store (position, std::memory_order_release);
    if (underruns > 0)
        header->underrunCount.fetch_add (underruns);
    host.touchHeartbeat();
}

} // namespace kestrune::reference
