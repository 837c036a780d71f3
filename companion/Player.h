#pragma once
// Plays a source into the region in real time through the writer library:
// frames are rendered for the host's published rate and channels (48 kHz
// until a rate is published), as many as the library's lead asks (the ring
// until the first pull after a claim, then the largest block pulled, at
// least --lead), and the heartbeat is stamped at every top-up. It tops up
// several times per block, so a lead of one block is enough for a writer
// that is woken in time. The player's thread is both the library's audio
// thread and its housekeeping, which follows the path.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "RegionWriter.h"
#include "Sources.h"

namespace kestrune::companion
{

struct PlayerStats
{
    std::uint64_t framesWritten = 0;
    std::uint64_t claimsSeen = 0;
    std::uint64_t reopens = 0; // times the path named a new file and the writer moved to it
    std::uint32_t leadFrames = 0; // the lead at the end (the largest block pulled may have raised it)
};

// What happened, one line each: the scheduling got, nobody serving, a claim,
// a rate or channel change, the lead raised for a block, a block the ring
// cannot hold, the reader stalled or back, the plug-in gone.
struct PlayerEvent
{
    enum class Kind
    {
        scheduling,
        unserved,
        claim,
        format,
        leadRaised,
        unservable,
        stalled,
        resumed,
        released
    };
    Kind kind;
    std::string text;
};

// The state now, for a live line.
struct PlayerState
{
    std::uint64_t buffered = 0;
    std::uint32_t rate = 0, channels = 0, underruns = 0, leadFrames = 0;
    bool served = false; // false: the other figures are what a run that ended left
};

struct PlayerOptions
{
    double seconds = 0; // 0: until `stop` is set
    std::uint32_t leadFrames = 2048; // the least to stay ahead of the reader (at most ringFrames)
    bool heartbeat = true; // false: write frames but never announce liveness
    bool paced = true; // false: fill as fast as the ring allows (tests)
    bool realtime = false; // ask for SCHED_FIFO for the calling thread, and say what was granted
    std::function<void (const PlayerEvent&)> onEvent = nullptr; // on the player's thread, as it happens
    std::function<void (const PlayerState&)> onTick = nullptr; // on the player's thread, every tick (a few ms)
};

// How long the writer sleeps between top-ups: a quarter of the pulled block's
// time at `rate` (so a lead of one block is refilled well before the next
// pull), within 100 us and 2 ms; 2 ms while no block has been pulled.
std::chrono::microseconds topUpInterval (std::uint32_t block, std::uint32_t rate);

PlayerStats play (RegionWriter& writer, Source& source, const PlayerOptions& options, const std::atomic<bool>& stop);

} // namespace kestrune::companion
