#pragma once
// How an input lays its words into the served region: the same starting
// region for every input (so a crash reproduces alone), then header words and
// ring samples as the input says, near the edges the link's rules turn on.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "MonitorShmHost.h"

namespace kestrune::fuzz
{

inline constexpr std::size_t ringSamples = (regionBytes - headerBytes) / sizeof (float);

// Clears the header and sets every word of it, and every ring sample, from the input.
void seedRegion (FuzzedDataProvider& in, MonitorShmHeader& header, float* ring);

// One header word, chosen and valued by the input.
void writeField (FuzzedDataProvider& in, MonitorShmHeader& header, std::uint64_t now);

// A stretch of the ring with fresh samples.
void writeRing (FuzzedDataProvider& in, float* ring);

} // namespace kestrune::fuzz
