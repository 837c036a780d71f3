#pragma once
// The copy at the heart of the pull: interleaved ring frames into the host's
// separate channel buffers, as fast as the machine allows and bit-identical to
// a sample-by-sample copy. No allocation, no lock, no system call.

#include <cstdint>

namespace kestrune
{

// Copies `copied` frames of `stride` samples, the first `firstRun` of them from
// `first` (up to the ring's end) and the rest from `ringStart`, into the
// leading `numOutputs` outputs: output k takes sample k of each frame when
// k < stride and 0.0 otherwise; null outputs are skipped.
void copyFramesToPlanar (const float* first, const float* ringStart, std::uint32_t firstRun, std::uint32_t copied,
                         std::uint32_t stride, float* const* outputs, int numOutputs);

} // namespace kestrune
