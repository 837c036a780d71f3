#pragma once
// The host's audio thread for instances made through the AAX layer: every
// cycle it delivers each instance's posted packets, then calls the native
// process procedure once per procedure with the contexts of all instances
// that share it, in the blocks host/BlockLoop.h lays down (never beyond the
// host's maximum).

#include "BlockLoop.h"
#include "Instance.h"
#include "TrackFifo.h"

#include <cstdint>
#include <vector>

namespace kestrune::aax
{

// Block lengths and pacing: host/BlockLoop.h.
using PlaybackOptions = host::BlockOptions;
using host::waitUntil;

// One cycle for these instances: packets delivered, the process procedure
// called per procedure with every context that shares it. Allocates nothing
// once `contexts` has room for them all.
void runCycle (const std::vector<Instance*>& instances, int frames, std::vector<void*>& contexts);

class Playback
{
public:
    Playback (std::vector<Instance*> instances, PlaybackOptions options);
    ~Playback();

    Playback (const Playback&) = delete;
    Playback& operator= (const Playback&) = delete;

    // Starts the audio thread, once; the instances must have been initialised.
    void start();
    // Ends the audio thread and waits for it (the destructor does too).
    void stop() { loop.stop(); }
    // True once the audio thread has ended: its frames played, or stopped.
    bool finished() const { return loop.finished(); }
    // Waits until the audio thread no longer runs the instance; it may then be destroyed.
    void removeInstance (Instance* instance) { loop.removeInstance (instance); }

    std::int64_t framesPlayed() const { return loop.framesPlayed(); }
    std::int64_t blocksBegun() const { return loop.blocksBegun(); }
    std::int64_t lateBlocks() const { return loop.lateBlocks(); }
    // The first instance's track, planar, in its (AAX) channel order.
    const std::vector<std::vector<float>>& captured() const { return capture; }
    // Before start(): every block of the first instance's track is handed to
    // `fifo` too (numOutputs() channels), for a reader of any length of run.
    void streamTo (host::TrackFifo& fifo) { stream = &fifo; }

private:
    void cycle (const std::vector<Instance*>& running, int frames);

    const std::int64_t captureFrames;
    const double sampleRate;
    std::vector<void*> contexts;
    std::vector<std::vector<float>> capture;
    std::vector<const float*> outputs; // the first instance's channels, for the stream
    host::TrackFifo* stream = nullptr;
    Instance* captureFrom = nullptr; // the audio thread's
    host::BlockLoop<Instance> loop; // last: its thread goes first
};

} // namespace kestrune::aax
