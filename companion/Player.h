#pragma once
// Plays a source into the region in real time: frames are rendered for the
// host's published rate and channels (48 kHz until a rate is published), kept
// `leadFrames` ahead of the reader, and the heartbeat is stamped every few
// milliseconds. When the file at the path is replaced, the player moves to
// the new one.

#include <atomic>
#include <cstdint>

#include "RegionWriter.h"
#include "Sources.h"

namespace kestrune::companion
{

struct PlayerStats
{
    std::uint64_t framesWritten = 0;
    std::uint64_t claimsSeen = 0;
    std::uint64_t reopens = 0; // times the path named a new file and the writer moved to it
};

struct PlayerOptions
{
    double seconds = 0;              // 0: until `stop` is set
    std::uint32_t leadFrames = 2048; // how far ahead of the reader to stay (at most ringFrames)
    bool heartbeat = true;           // false: write frames but never announce liveness
    bool paced = true;               // false: fill as fast as the ring allows (tests)
};

PlayerStats play (RegionWriter& writer, Source& source, const PlayerOptions& options,
                  const std::atomic<bool>& stop);

} // namespace kestrune::companion
