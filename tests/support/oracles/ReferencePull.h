#pragma once
// The reading rule written out literally, frame by frame: one 64-bit modulo
// per frame and one store per non-null output channel per frame. Slow on
// purpose. It is the oracle the link's pullPlanar is checked against, bit for
// bit (by the differential tests and the fuzzer), and the ceiling the
// benchmark measures it against; it never ships in the plug-in. Header-only,
// so a harness built without the project's CMake needs only this folder on
// its include path.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include "MonitorShmHost.h"

namespace kestrune::reference
{

// What one block's read makes of the header words it reads.
struct BlockRead
{
    std::uint64_t slots = 0; // M = min(capacityFrames, ringFrames)
    std::uint32_t stride = 0; // S = min(channels, maxChannels)
    std::uint64_t start = 0; // the first position read: readPos, or writePos after a jump
    std::uint64_t available = 0; // frames buffered from `start` on (0 after a jump)

    std::uint64_t copied (int numFrames) const
    {
        return std::min<std::uint64_t> (available, (std::uint64_t) numFrames);
    }
    std::uint32_t underruns (int numFrames) const
    {
        return (std::uint32_t) ((std::uint64_t) numFrames - copied (numFrames));
    }
    std::uint64_t readPosAfter (int numFrames) const { return start + copied (numFrames); }

    // The ring frame at absolute position `position`.
    const float* frameAt (const float* ring, std::uint64_t position) const
    {
        return ring + (position % slots) * stride;
    }
    // What output channel `k` takes from a frame: its sample k, or 0.0 where
    // the ring carries no channel k.
    float outputSample (const float* frame, std::uint64_t k) const { return k < stride ? frame[k] : 0.0f; }
};

// The rule for one block from the words read, in the order read; nothing when
// `capacityFrames` or `channels` is 0, which stops the read without effect.
inline std::optional<BlockRead> planBlockRead (std::uint32_t capacityFrames, std::uint32_t channels,
                                               std::uint64_t writePos, std::uint64_t readPos)
{
    if (capacityFrames == 0 || channels == 0)
        return std::nullopt;

    BlockRead read;
    read.slots = std::min (capacityFrames, ringFrames);
    read.stride = std::min (channels, maxChannels);
    read.available = writePos > readPos ? writePos - readPos : 0;
    read.start = readPos;
    if (read.available > read.slots)
    {
        // More than a whole ring ahead: what is there is already overwritten.
        read.start = writePos;
        read.available = 0;
    }
    return read;
}

inline void pullPlanar (MonitorShmHost& host, float* const* outputs, int numChannels, int numFrames)
{
    MonitorShmHeader* header = host.header();
    if (outputs == nullptr || numFrames <= 0 || numChannels <= 0 || ! host.isActive() || header == nullptr)
        return;

    const std::uint32_t capacity = header->capacityFrames.load (std::memory_order_relaxed);
    const std::uint32_t channels = header->channels.load (std::memory_order_relaxed);
    const std::uint64_t writePos = header->writePos.load (std::memory_order_acquire);
    const std::uint64_t readPos = header->readPos.load (std::memory_order_relaxed);
    const auto read = planBlockRead (capacity, channels, writePos, readPos);
    if (! read)
        return;

    const float* ring = host.samples();
    std::uint64_t position = read->start;
    std::uint64_t available = read->available;
    std::uint32_t underruns = 0;
    for (int j = 0; j < numFrames; ++j)
    {
        if (available == 0)
        {
            ++underruns;
            continue;
        }
        const float* frame = read->frameAt (ring, position);
        for (int k = 0; k < numChannels; ++k)
            if (outputs[k] != nullptr)
                outputs[k][j] = read->outputSample (frame, (std::uint64_t) k);
        ++position;
        --available;
    }

    header->readPos.store (position, std::memory_order_release);
    if (underruns > 0)
        header->underrunCount.fetch_add (underruns, std::memory_order_seq_cst);
    host.touchHeartbeat();
}

} // namespace kestrune::reference
