#pragma once
// What the tests of the AAX path share: the module, loaded once for the whole
// run as a host loads it at start-up, and JUCE's own AAX channel order. The
// frame-by-frame check against the pattern is in tests/support/PatternTrack.h.

#include <gtest/gtest.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include "aax/Instance.h"
#include "aax/Module.h"
#include "aax/Playback.h"
#include "PatternTrack.h"
#include "ProcessResourcesLinux.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::test
{

// The module of this build, loaded before the first test and unloaded after the last.
aax::Module& aaxModule();

// A stereo or other instance through the AAX path; fails the test when it cannot be made.
std::unique_ptr<aax::Instance> makeInstance (AAX_EStemFormat format, double rate = 48000, int maxBlock = 512);
std::unique_ptr<aax::Instance> makeInstance (const aax::InstanceSetup& setup);

// Blocks of `block` frames at real-time pace until stopped, the first
// `keepFrames` of the first instance's track kept.
aax::PlaybackOptions pacedUntilStopped (int block, std::int64_t keepFrames = 0);

// For each track channel (AAX order), the ring channel (JUCE channel-set order
// of `ringLayout`) that JUCE's AAX client puts there, from the channel-order
// table in JUCE's AAX client source. Empty, with `error` saying why, if the
// source cannot be read, has no table or the table lacks the format.
std::vector<int> ringChannelOfTrack (AAX_EStemFormat format, const juce::AudioChannelSet& ringLayout,
                                     std::string& error, const std::string& clientSource = KESTRUNE_JUCE_AAX_CLIENT);

} // namespace kestrune::test
