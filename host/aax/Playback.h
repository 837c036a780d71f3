#pragma once
// The host's audio thread for instances made through the AAX layer: every
// cycle it delivers each instance's posted packets, then calls the native
// process procedure once per procedure with the contexts of all instances
// that share it, at real-time pace, in blocks of varying length up to the
// host's maximum as a DAW delivers them.

#include "Instance.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace kestrune::aax
{

struct PlaybackOptions
{
    int maxBlock = 512;             // the host's maximum; every block is at most this long
    bool varyBlocks = false;        // lengths wander below the maximum, now and then the maximum itself
    bool realTimePace = true;
    std::int64_t totalFrames = 0;   // 0: until stop()
    std::int64_t captureFrames = 0; // how much of the first instance's track to keep
};

// The length of block `index` under `options`.
int blockLength (const PlaybackOptions& options, std::int64_t index);

// One cycle for these instances: packets delivered, the process procedure
// called per procedure with every context that shares it. Allocates nothing
// once `contexts` has room for them all.
void runCycle (const std::vector<Instance*>& instances, int frames, std::vector<void*>& contexts);

// Polls `condition` every `pollMs` on the calling thread (the host's main
// thread, while a Playback runs); false when `timeoutMs` passed first. No
// message loop runs here: the Linux vehicle keeps its own.
bool waitUntil (const std::function<bool()>& condition, int timeoutMs, int pollMs = 2);

class Playback
{
public:
    Playback (std::vector<Instance*> instances, PlaybackOptions options);
    ~Playback();

    Playback (const Playback&) = delete;
    Playback& operator= (const Playback&) = delete;

    void start();
    void stop();
    bool finished() const { return done.load(); }
    // Waits until the audio thread no longer runs the instance; it may then be destroyed.
    void removeInstance (Instance* instance);

    std::int64_t framesPlayed() const { return played.load(); }
    // The first instance's track, planar, in its (AAX) channel order.
    const std::vector<std::vector<float>>& captured() const { return capture; }

private:
    void run();

    std::vector<Instance*> instances;
    PlaybackOptions options;
    std::vector<void*> contexts;
    std::vector<std::vector<float>> capture;
    Instance* captureFrom = nullptr;
    std::atomic<bool> stopping { false }, done { false };
    std::atomic<Instance*> leaving { nullptr };
    std::atomic<std::int64_t> played { 0 };
    std::thread thread;
};

} // namespace kestrune::aax
