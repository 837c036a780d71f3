#pragma once
// The copy at the heart of the pull: interleaved ring frames into the host's
// separate channel buffers, as fast as the machine allows and bit-identical to
// a sample-by-sample copy. No allocation, no lock, no system call.

#include <cstdint>

namespace kestrune
{

// The instruction sets the copy has kernels for, narrowest first. `portable`
// is plain C++ (the tier of a processor other than x86-64).
enum class CopyTier
{
    portable,
    sse,
    avx,
    avx2,
    avx512
};

inline constexpr CopyTier copyTiers[] = { CopyTier::portable, CopyTier::sse, CopyTier::avx, CopyTier::avx2,
                                          CopyTier::avx512 };

// Copies `copied` frames of `stride` samples, the first `firstRun` of them from
// `first` (up to the ring's end) and the rest from `ringStart`, into the
// leading `numOutputs` outputs: output k takes sample k of each frame when
// k < stride and 0.0 otherwise; null outputs are skipped.
using PlanarCopy = void (*) (const float* first, const float* ringStart, std::uint32_t firstRun, std::uint32_t copied,
                             std::uint32_t stride, float* const* outputs, int numOutputs);

// The copy through the tier this processor was found to run best, decided
// once when the library is loaded.
void copyFramesToPlanar (const float* first, const float* ringStart, std::uint32_t firstRun, std::uint32_t copied,
                         std::uint32_t stride, float* const* outputs, int numOutputs);

CopyTier loadedCopyTier();

// "portable", "sse", "avx", "avx2", "avx512": the names `--kernel` takes.
const char* copyTierName (CopyTier tier);

// What this processor lacks to run `tier` ("AVX2", "AVX-512 VBMI"), or
// nullptr when it can.
const char* copyTierLacks (CopyTier tier);

// The copy through one tier's kernels, so that the benchmark and the tests
// can run every tier the processor has side by side; nullptr where it lacks
// one. The audio path takes copyFramesToPlanar.
PlanarCopy planarCopyOf (CopyTier tier);

} // namespace kestrune
