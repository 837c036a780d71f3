#pragma once
// `kestrune-host run` in its stages: the options it was given, the track it
// arranges (the module, its instances, the files it writes), what it played,
// and the summary of it all. RunCommand.cpp arranges and plays; RunSummary.cpp
// says what happened.

#include "RegionWatch.h"
#include "TrackOut.h"
#include "aax/Instance.h"
#include "aax/Module.h"
#include "aax/SessionChunks.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::host
{

struct RunOptions
{
    double seconds = 5, rate = 48000;
    int block = 512, instances = 1;
    juce::String layout = "stereo", out;
    std::string chunksIn, chunksOut; // the session's state to start from, and to save
    std::string module = aax::builtModulePath();
    bool bypass = false, vary = false;

    // The paths a message may name, kept whole when it is filled.
    std::vector<std::string> paths() const;
};

// The module, its instances on the track and the files the run writes,
// from arrangement to summary.
struct Track
{
    std::unique_ptr<aax::Module> module;
    std::vector<std::unique_ptr<aax::Instance>> instances;
    std::optional<std::vector<aax::SavedChunk>> session; // the state the instances started from
    std::vector<aax::SavedChunk> saved;
    WavOut wav;
};

// What the run played, counted on the main thread.
struct Played
{
    std::int64_t frames = 0, blocksBegun = 0, lateBlocks = 0, dropped = 0;
    TrackSummary summary;
    UnderrunWatch underruns;
    RegionView region; // at the end, with the instances still holding the lock
    int stoppedBy = 0; // the signal that stopped the run, 0 if it ran its length
};

// "kestrune-host run: MESSAGE" on stderr, filled to 80 columns with the
// run's paths kept whole.
void sayError (const RunOptions& o, const std::string& message);

// After the last block, with the instances still holding the lock: the
// summary, the files finished, the instances destroyed in order. The exit
// status: 128 + the signal that stopped the run, else 1 when a file is not
// whole, else 0.
int summarise (const RunOptions& o, Track& track, const Played& played);

} // namespace kestrune::host
