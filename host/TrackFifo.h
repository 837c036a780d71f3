#pragma once
// The first instance's track handed from the audio thread to the main thread
// as it plays, so that a recording or a count of any length holds only this
// ring: a bounded single-producer, single-consumer FIFO of interleaved
// frames. The audio thread never waits on it and never allocates: what does
// not fit is counted as dropped, and the reader says so.
// JUCE-free, as the AAX path's host side is.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace kestrune::host
{

class TrackFifo
{
public:
    TrackFifo (int channelCount, std::int64_t capacityFrames)
        : channels (std::max (channelCount, 1)), capacity (std::max<std::int64_t> (capacityFrames, 1)),
          frames ((std::size_t) (capacity * channels))
    {
    }

    int numChannels() const { return channels; }

    // Audio thread: frames [0, count) of `planar` (numChannels() channels).
    void push (const float* const* planar, int count)
    {
        const auto write = writePos.load (std::memory_order_relaxed); // only this thread stores it
        const auto read = readPos.load (std::memory_order_acquire); // the slots before it are free again
        const auto fits = (int) std::min<std::int64_t> (count, capacity - (write - read));
        for (int j = 0; j < fits; ++j)
        {
            auto* slot = &frames[(std::size_t) (((write + j) % capacity) * channels)];
            for (int ch = 0; ch < channels; ++ch)
                slot[ch] = planar[ch][j];
        }
        writePos.store (write + fits, std::memory_order_release); // publishes the samples written above
        if (fits < count)
            lost.store (lost.load (std::memory_order_relaxed) + (count - fits), std::memory_order_relaxed);
    }

    // Main thread: up to `maxFrames` frames, interleaved, into `into`; how many.
    int pop (float* into, int maxFrames)
    {
        const auto read = readPos.load (std::memory_order_relaxed); // only this thread stores it
        const auto write = writePos.load (std::memory_order_acquire); // the samples before it are written
        const auto count = (int) std::min<std::int64_t> (maxFrames, write - read);
        for (int j = 0; j < count; ++j)
        {
            const auto* slot = &frames[(std::size_t) (((read + j) % capacity) * channels)];
            std::copy (slot, slot + channels, into + (std::size_t) j * (std::size_t) channels);
        }
        readPos.store (read + count, std::memory_order_release); // the slots read are the writer's again
        return count;
    }

    // Frames the audio thread could not hand over because the FIFO was full.
    std::int64_t dropped() const { return lost.load (std::memory_order_relaxed); }

private:
    const int channels;
    const std::int64_t capacity;
    std::vector<float> frames;
    std::atomic<std::int64_t> writePos { 0 }, readPos { 0 }, lost { 0 };
};

} // namespace kestrune::host
