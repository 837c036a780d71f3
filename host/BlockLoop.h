#pragma once
// The host's audio thread, for both ways the stand-in runs the plug-in: its
// AAX module (host/aax/Playback.h) and the processor made directly
// (host/PluginHost.h). Blocks run on a thread of their own, paced to real
// time by the frames played (or as fast as they go), until stopped or until
// the frames asked for are played; an instance can leave between two blocks.
//
// The block lengths, one rule for both paths:
//   - steady: every block is the maximum;
//   - varying: mostly shorter blocks of changing length, 1 + (index × 131)
//     mod maximum (131 is prime, so the lengths wander over the whole range
//     whatever the maximum), and every 97th block the maximum itself, as a
//     DAW's buffer changes around a loop point;
//   - beyond the maximum (with varying): besides, every 89th block is empty
//     and every 97th is twice the maximum instead. The direct path asks for
//     this: JUCE's processor must take any length, an empty one included,
//     and is prepared again for one longer than before (PluginInstance::process
//     does what JUCE's AAX layer does then). The AAX path never goes beyond:
//     an AAX host sizes the context's buffers by the maximum it declared.
// The last block is cut short where it would pass the frames asked for.
// JUCE-free: the AAX path's host side uses no JUCE of its own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace kestrune::host
{

struct BlockOptions
{
    int maxBlock = 512; // the host's maximum (see beyondMaximum)
    bool varyBlocks = false; // lengths wander below the maximum, now and then the maximum itself
    bool beyondMaximum = false; // with varyBlocks: empty blocks, and twice the maximum now and then
    bool realTimePace = true; // false: as fast as possible
    std::int64_t totalFrames = 0; // 0: until stop()
    std::int64_t captureFrames = 0; // how much of the first instance's output to keep
};

// The length of block `index` under `options` (before the cut at totalFrames).
int blockLength (const BlockOptions& options, std::int64_t index);
// The longest block `options` can ask for.
int longestBlock (const BlockOptions& options);

// Polls `condition` on the calling thread until it holds (true) or
// `timeoutMs` passed (false). Between two polls it runs `betweenPolls`, or
// sleeps 2 ms without one: the host's main thread pumps its message loop
// there (pumpMessagesUntil), or just waits while the Linux AAX vehicle runs
// the module's loop on a thread of its own.
bool waitUntil (const std::function<bool()>& condition, int timeoutMs, const std::function<void()>& betweenPolls = {});

template <class Instance>
class BlockLoop
{
public:
    // Audio thread: one block of `frames` for the instances still running;
    // `playedBefore` frames were played before it.
    using Cycle = std::function<void (const std::vector<Instance*>& instances, int frames, std::int64_t playedBefore)>;

    BlockLoop (std::vector<Instance*> list, const BlockOptions& o) : instances (std::move (list)), options (o) {}
    ~BlockLoop() { stop(); }
    BlockLoop (const BlockLoop&) = delete;
    BlockLoop& operator= (const BlockLoop&) = delete;

    void start (double sampleRate, Cycle cycle)
    {
        thread = std::thread ([this, sampleRate, cycle = std::move (cycle)] { run (sampleRate, cycle); });
    }

    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

    bool finished() const { return done.load(); }
    std::int64_t framesPlayed() const { return played.load(); }
    // Blocks begun so far, and of them those begun after their frames were
    // due (real-time pace only): the host's own misses, apart from the
    // region's underruns. Any thread.
    std::int64_t blocksBegun() const { return begun.load (std::memory_order_relaxed); }
    std::int64_t lateBlocks() const { return late.load (std::memory_order_relaxed); }

    // Waits until the audio thread no longer runs the instance; it may then be destroyed.
    void removeInstance (Instance* instance)
    {
        leaving = instance;
        while (leaving.load() != nullptr && ! done.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

private:
    static std::chrono::steady_clock::duration secondsToTicks (double seconds)
    {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration> (
            std::chrono::duration<double> (seconds));
    }

    void run (double sampleRate, const Cycle& cycle)
    {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        for (std::int64_t block = 0; ! stopping.load(); ++block)
        {
            const auto before = played.load();
            if (options.totalFrames > 0 && before >= options.totalFrames)
                break;
            if (auto* gone = leaving.load())
            {
                instances.erase (std::remove (instances.begin(), instances.end(), gone), instances.end());
                leaving = nullptr;
            }

            auto length = blockLength (options, block);
            if (options.totalFrames > 0)
                length = (int) std::min<std::int64_t> (length, options.totalFrames - before);
            // A device would have played this block's frames by `due`: begun
            // later, the host itself glitched, whatever the region held. The
            // loop then runs blocks back to back until it is on time again.
            if (options.realTimePace && Clock::now() > start + secondsToTicks ((double) (before + length) / sampleRate))
                late.fetch_add (1, std::memory_order_relaxed);
            begun.fetch_add (1, std::memory_order_relaxed);
            cycle (instances, length, before);
            played = before + length;

            if (options.realTimePace)
                std::this_thread::sleep_until (start + secondsToTicks ((double) played.load() / sampleRate));
        }
        done = true;
    }

    std::vector<Instance*> instances; // the audio thread's, once started
    const BlockOptions options;
    std::atomic<bool> stopping { false }, done { false };
    std::atomic<Instance*> leaving { nullptr };
    std::atomic<std::int64_t> played { 0 }, begun { 0 }, late { 0 };
    std::thread thread;
};

} // namespace kestrune::host
