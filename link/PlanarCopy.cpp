#include "PlanarCopy.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "RegionFormat.h"

// The vector kernels: SSE is the x86-64 baseline; AVX, AVX2 and AVX-512 are
// picked at load time where the processor has them. Which Macs that run
// macOS 12 or later run which tier:
//   avx512  the 2020 MacBook Air and 13-inch MacBook Pro (Ice Lake: AVX-512
//           with VBMI);
//   avx2    every other MacBook, MacBook Air, MacBook Pro, iMac and Mac mini
//           (Haswell and later), and the iMac Pro and the Mac Pro 2019,
//           whose AVX-512 comes without VBMI and is left out (below);
//   avx     the Mac Pro 2013 (Ivy Bridge EP: AVX without AVX2).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KESTRUNE_PULL_X86 1
#define KESTRUNE_PULL_AVX __attribute__ ((target ("avx")))
#define KESTRUNE_PULL_AVX2 __attribute__ ((target ("avx2")))
#define KESTRUNE_PULL_AVX512 __attribute__ ((target ("avx512f,avx512vl")))
#else
#define KESTRUNE_PULL_X86 0
#endif

#if defined(__clang__)
// Clang unrolls the steps' loop on its own; told to unroll it by two, as
// GCC is, its 7.1.4 and 16-channel copies of 2048 frames took 1.1 to 1.2
// times as long.
#define KESTRUNE_PULL_UNROLL
#else
#define KESTRUNE_PULL_UNROLL _Pragma ("GCC unroll 2")
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KESTRUNE_PULL_INLINE inline __attribute__ ((always_inline))
// Each tier's entry starts a cache line of its own, so that its loops keep
// their place relative to the line from one build to the next.
#define KESTRUNE_PULL_ENTRY __attribute__ ((aligned (64), noinline))
#else
#define KESTRUNE_PULL_INLINE inline
#define KESTRUNE_PULL_ENTRY
#endif

namespace kestrune
{

namespace
{
// ---- the copy of buffered frames from the interleaved ring into planar outputs ----
//
// A run is a stretch of consecutive frames (a pull has at most two: up to
// the ring's end, then from its start). The vector kernels take the
// channels four at a time as one 4x4 transpose per four frames (stereo and
// 5.1 have kernels of their own). Loads, shuffles and stores move bits and
// convert nothing, so the result is bit-identical to a plain copy.
//
// Order: a run is done in chunks of frames and, inside a chunk, one group
// of four channels after the other. The chunk's frames stay in L1 for every
// group and only four output streams are written at once; writing all
// channels together thrashes L1 when they lie a multiple of 4 KiB apart (an
// AudioBuffer of 1024 or 2048 frames), as twelve or sixteen streams then
// share one cache set.
//
// Alignment: a vector store that straddles a cache line costs two, and host
// buffers are often only 8-byte aligned. When every output shares the first
// one's offset within a vector (channels of one buffer whose length is a
// multiple of 16 frames) and the run is long, the kernel makes one
// unaligned step at frame 0 and goes on aligned from the next boundary. Its
// last step is moved back to end on the run's last frame. Both overlap
// frames already written, with the same values, so no scalar tail is left.
// Stereo is not aligned: its loads are as wide as its stores, so aligning
// the stores only moves the split to the loads (and measured slower).

// Frame-major scalar copy of frames `from` to `count` - 1.
KESTRUNE_PULL_INLINE void transposeScalar (const float* in, std::size_t stride, float* const* d, std::size_t lanes,
                                           std::size_t from, std::size_t count)
{
    for (std::size_t j = from; j < count; ++j)
        for (std::size_t k = 0; k < lanes; ++k)
            d[k][j] = in[j * stride + k];
}

#if KESTRUNE_PULL_X86
// 256 frames of 16 channels are 16 KiB, which stay in L1 while each group
// of four channels is taken from them; 128 was a tenth slower at 512 frames
// and more.
constexpr std::size_t chunkFrames = 256;

// The outputs one kernel's steps write (a group's four, or every channel),
// held in registers for the steps: a vector store may alias anything, so an output
// pointer read through the caller's array would be read again after every
// store.
template <std::size_t n>
struct Outputs
{
    float* o[n];
};

using Quad = Outputs<4>;

// Outputs c..c+rows-1, the rest of the n null.
template <std::size_t n>
KESTRUNE_PULL_INLINE Outputs<n> outputsOf (float* const* d, std::size_t c = 0, std::size_t rows = n)
{
    Outputs<n> q {};
    for (std::size_t k = 0; k < n; ++k)
        q.o[k] = k < rows ? d[c + k] : nullptr;
    return q;
}

// When the last group of four channels reaches past the end of a frame, an
// unmasked full-width load of it reads into the next frame, which must lie
// in the same run (published, and inside the ring): such a kernel leaves
// the run's last frame to the scalar loop.
KESTRUNE_PULL_INLINE std::size_t spillOf (std::size_t stride, std::size_t lanes)
{
    return (lanes + 3) / 4 * 4 > stride ? 1 : 0;
}

// The frame positions of one kernel's steps over a run: an unaligned step
// at 0 when `start` is not 0, steps at start, start + width, ... up to
// `last`, and one at `last` itself when that sequence misses it.
struct Walk
{
    std::size_t start = 0, last = 0;
    bool tail = false, valid = false;
};

KESTRUNE_PULL_INLINE Walk planWalk (float* const* d, std::size_t lanes, std::size_t count, std::size_t width,
                                    std::size_t spill, bool align)
{
    Walk w;
    if (count < width + spill)
        return w;
    w.valid = true;
    w.last = count - width - spill;

    // The extra step only pays for itself on a run of several steps.
    const std::size_t vectorBytes = width * sizeof (float);
    const auto offset = reinterpret_cast<std::uintptr_t> (d[0]) % vectorBytes;
    if (align && count >= 8 * width && offset != 0)
    {
        bool shared = true;
        for (std::size_t k = 1; k < lanes && shared; ++k)
            shared = reinterpret_cast<std::uintptr_t> (d[k]) % vectorBytes == offset;
        if (shared)
            w.start = (vectorBytes - offset) / sizeof (float);
    }

    w.tail = (w.last - w.start) % width != 0;
    return w;
}

// Runs `step (j)` for every step of the walk: the regular steps per chunk
// and, for c = 0, 4, ... below `groups`, per group after `setup`; the steps
// at 0 and `last` in passes of their own, which keeps the main loop tight;
// unrolled by two (KESTRUNE_PULL_UNROLL), as GCC's stereo loop of two loads
// and two stores was bound by its own counting (32 against 24 ns at 512
// frames).
// `step` is a macro name, as a lambda would not carry the enclosing
// kernel's target attribute. Returns the frame the scalar loop starts at.
#define KESTRUNE_PULL_WALK(width, spill, align, groups, setup, step)                                                   \
    {                                                                                                                  \
        const Walk walk = planWalk (d, lanes, count, width, spill, align);                                             \
        if (! walk.valid)                                                                                              \
            return 0;                                                                                                  \
        if (walk.start != 0)                                                                                           \
            for (std::size_t c = 0; c < (groups); c += 4)                                                              \
            {                                                                                                          \
                setup;                                                                                                 \
                step (0);                                                                                              \
            }                                                                                                          \
        for (std::size_t chunk = walk.start; chunk <= walk.last; chunk += chunkFrames)                                 \
        {                                                                                                              \
            const std::size_t stop = std::min (walk.last + 1, chunk + chunkFrames);                                    \
            for (std::size_t c = 0; c < (groups); c += 4)                                                              \
            {                                                                                                          \
                setup;                                                                                                 \
                KESTRUNE_PULL_UNROLL for (std::size_t j = chunk; j < stop; j += (width)) step (j);                     \
            }                                                                                                          \
        }                                                                                                              \
        if (walk.tail)                                                                                                 \
            for (std::size_t c = 0; c < (groups); c += 4)                                                              \
            {                                                                                                          \
                setup;                                                                                                 \
                step (walk.last);                                                                                      \
            }                                                                                                          \
        return count - (spill);                                                                                        \
    }

KESTRUNE_PULL_INLINE void stereoSse (const float* in, const Quad& q, std::size_t j)
{
    const __m128 a = _mm_loadu_ps (in + 2 * j);
    const __m128 b = _mm_loadu_ps (in + 2 * j + 4);
    _mm_storeu_ps (q.o[0] + j, _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)));
    _mm_storeu_ps (q.o[1] + j, _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1)));
}

// Frames j..j+3 of channels c..c+rows-1.
KESTRUNE_PULL_INLINE void groupSse (const float* in, std::size_t stride, const Quad& q, std::size_t c, std::size_t rows,
                                    std::size_t j)
{
    const float* f = in + j * stride + c;
    __m128 r0 = _mm_loadu_ps (f);
    __m128 r1 = _mm_loadu_ps (f + stride);
    __m128 r2 = _mm_loadu_ps (f + 2 * stride);
    __m128 r3 = _mm_loadu_ps (f + 3 * stride);
    _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
    _mm_storeu_ps (q.o[0] + j, r0);
    if (rows > 1)
        _mm_storeu_ps (q.o[1] + j, r1);
    if (rows > 2)
        _mm_storeu_ps (q.o[2] + j, r2);
    if (rows > 3)
        _mm_storeu_ps (q.o[3] + j, r3);
}

KESTRUNE_PULL_INLINE std::size_t transposeSse (const float* in, std::size_t stride, float* const* d, std::size_t lanes,
                                               std::size_t count)
{
    Quad q {};
    if (stride == 2 && lanes == 2)
    {
#define KESTRUNE_PULL_STEP(j) stereoSse (in, q, j)
        KESTRUNE_PULL_WALK (4, 0, false, 1, q = outputsOf<4> (d, 0, 2), KESTRUNE_PULL_STEP)
#undef KESTRUNE_PULL_STEP
    }
    const std::size_t spill = spillOf (stride, lanes);
    std::size_t rows = 0;
#define KESTRUNE_PULL_STEP(j) groupSse (in, stride, q, c, rows, j)
    KESTRUNE_PULL_WALK (4, spill, true, lanes, (rows = lanes - c, q = outputsOf<4> (d, c, rows)), KESTRUNE_PULL_STEP)
#undef KESTRUNE_PULL_STEP
}

// Four samples at `low` and four at `high` in one register. The high half
// comes by a broadcast load and a blend, which run beside the shuffles of
// the transpose; an insert would take one of their slots.
KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX __m256 pairAvx (const float* low, const float* high)
{
    return _mm256_blend_ps (_mm256_castps128_ps256 (_mm_loadu_ps (low)),
                            _mm256_broadcast_ps (reinterpret_cast<const __m128*> (high)), 0xf0);
}

KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX void stereoAvx (const float* in, const Quad& q, std::size_t j)
{
    const float* f = in + 2 * j;
    const __m256 a = pairAvx (f, f + 8);
    const __m256 b = pairAvx (f + 4, f + 12);
    _mm256_storeu_ps (q.o[0] + j, _mm256_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)));
    _mm256_storeu_ps (q.o[1] + j, _mm256_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1)));
}

// Frames j..j+7 of channels c..c+rows-1: frames j..j+3 go to the low
// 128-bit lanes and j+4..j+7 to the high ones, so the in-lane transpose
// leaves eight consecutive samples of a channel in one register.
KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX void groupAvx (const float* in, std::size_t stride, const Quad& q, std::size_t c,
                                                      std::size_t rows, std::size_t j)
{
    const float* f = in + j * stride + c;
    const float* g = f + 4 * stride;
    const __m256 r0 = pairAvx (f, g);
    const __m256 r1 = pairAvx (f + stride, g + stride);
    const __m256 r2 = pairAvx (f + 2 * stride, g + 2 * stride);
    const __m256 r3 = pairAvx (f + 3 * stride, g + 3 * stride);
    const __m256 t0 = _mm256_unpacklo_ps (r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps (r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps (r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps (r2, r3);
    _mm256_storeu_ps (q.o[0] + j, _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (1, 0, 1, 0)));
    if (rows > 1)
        _mm256_storeu_ps (q.o[1] + j, _mm256_shuffle_ps (t0, t2, _MM_SHUFFLE (3, 2, 3, 2)));
    if (rows > 2)
        _mm256_storeu_ps (q.o[2] + j, _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (1, 0, 1, 0)));
    if (rows > 3)
        _mm256_storeu_ps (q.o[3] + j, _mm256_shuffle_ps (t1, t3, _MM_SHUFFLE (3, 2, 3, 2)));
}

// Frames j..j+7 of all 2 * pairs channels, where `pairs` is odd (5.1 has
// three). Seen as 64-bit pairs of channels, two frames fill `pairs` 128-bit
// pieces exactly, and a pair's place in the first frame and in the second
// differ in parity: one blend of two pieces holds a pair of channels for
// both frames, and one shuffle per store finishes the transpose. The groups
// of four take two shuffles per store and load the last two channels of 5.1
// as four. Only 5.1 takes it: 7.1.2 would write ten streams at once, more
// than the eight ways of the Intel Macs' L1 hold where the host's channels
// lie 4 KiB apart, and no machine here can measure that.
template <std::size_t pairs>
KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX void pairsAvx (const float* in, const Outputs<2 * pairs>& q, std::size_t j)
{
    static_assert (pairs % 2 == 1);
    constexpr std::size_t stride = 2 * pairs;
    const float* f = in + j * stride;
    __m256 piece[stride]; // frames j..j+3 in the low lanes, j+4..j+7 in the high
    for (std::size_t m = 0; m < stride; ++m)
        piece[m] = pairAvx (f + 4 * m, f + 4 * (m + stride));
    for (std::size_t p = 0; p < pairs; ++p)
    {
        const std::size_t first = p / 2, second = (pairs + p) / 2;
        const bool even = p % 2 == 0;
        // Frames j, j+1 (and j+4, j+5), then j+2, j+3 (and j+6, j+7).
        const __m256 x = even ? _mm256_blend_ps (piece[first], piece[second], 0xcc)
                              : _mm256_blend_ps (piece[second], piece[first], 0xcc);
        const __m256 y = even ? _mm256_blend_ps (piece[pairs + first], piece[pairs + second], 0xcc)
                              : _mm256_blend_ps (piece[pairs + second], piece[pairs + first], 0xcc);
        _mm256_storeu_ps (q.o[2 * p] + j, even ? _mm256_shuffle_ps (x, y, _MM_SHUFFLE (2, 0, 2, 0))
                                               : _mm256_shuffle_ps (x, y, _MM_SHUFFLE (0, 2, 0, 2)));
        _mm256_storeu_ps (q.o[2 * p + 1] + j, even ? _mm256_shuffle_ps (x, y, _MM_SHUFFLE (3, 1, 3, 1))
                                                   : _mm256_shuffle_ps (x, y, _MM_SHUFFLE (1, 3, 1, 3)));
    }
}

KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX std::size_t transposeAvx (const float* in, std::size_t stride, float* const* d,
                                                                 std::size_t lanes, std::size_t count)
{
    Quad q {};
    if (stride == 2 && lanes == 2)
    {
#define KESTRUNE_PULL_STEP(j) stereoAvx (in, q, j)
        KESTRUNE_PULL_WALK (8, 0, false, 1, q = outputsOf<4> (d, 0, 2), KESTRUNE_PULL_STEP)
#undef KESTRUNE_PULL_STEP
    }
    if (stride == 6 && lanes == 6)
    {
        Outputs<6> six {};
#define KESTRUNE_PULL_STEP(j) pairsAvx<3> (in, six, j)
        KESTRUNE_PULL_WALK (8, 0, true, 1, six = outputsOf<6> (d), KESTRUNE_PULL_STEP)
#undef KESTRUNE_PULL_STEP
    }
    const std::size_t spill = spillOf (stride, lanes);
    std::size_t rows = 0;
#define KESTRUNE_PULL_STEP(j) groupAvx (in, stride, q, c, rows, j)
    KESTRUNE_PULL_WALK (8, spill, true, lanes, (rows = lanes - c, q = outputsOf<4> (d, c, rows)), KESTRUNE_PULL_STEP)
#undef KESTRUNE_PULL_STEP
}

// Stereo, eight frames from two whole-register loads: the in-lane shuffle
// leaves frames j, j+1, j+4, j+5 | j+2, j+3, j+6, j+7 of a channel, and the
// 64-bit permute puts them in order.
KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX2 void stereoAvx2 (const float* in, const Quad& q, std::size_t j)
{
    const __m256 a = _mm256_loadu_ps (in + 2 * j);
    const __m256 b = _mm256_loadu_ps (in + 2 * j + 8);
    const __m256d left = _mm256_castps_pd (_mm256_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)));
    const __m256d right = _mm256_castps_pd (_mm256_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1)));
    _mm256_storeu_ps (q.o[0] + j, _mm256_castpd_ps (_mm256_permute4x64_pd (left, 0xd8)));
    _mm256_storeu_ps (q.o[1] + j, _mm256_castpd_ps (_mm256_permute4x64_pd (right, 0xd8)));
}

// AVX2 adds nothing to the groups of four channels (AVX's in-lane
// transpose already takes two shuffles per store); stereo has its own.
KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX2 std::size_t transposeAvx2 (const float* in, std::size_t stride, float* const* d,
                                                                   std::size_t lanes, std::size_t count)
{
    if (stride == 2 && lanes == 2)
    {
        Quad q {};
#define KESTRUNE_PULL_STEP(j) stereoAvx2 (in, q, j)
        KESTRUNE_PULL_WALK (8, 0, false, 1, q = outputsOf<4> (d, 0, 2), KESTRUNE_PULL_STEP)
#undef KESTRUNE_PULL_STEP
    }
    return transposeAvx (in, stride, d, lanes, count);
}

// Stereo, sixteen frames: one two-source permute per channel.
KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX512 void stereoAvx512 (const float* in, const Quad& q, __m512i left,
                                                             __m512i right, std::size_t j)
{
    const __m512 a = _mm512_loadu_ps (in + 2 * j);
    const __m512 b = _mm512_loadu_ps (in + 2 * j + 16);
    _mm512_storeu_ps (q.o[0] + j, _mm512_permutex2var_ps (a, left, b));
    _mm512_storeu_ps (q.o[1] + j, _mm512_permutex2var_ps (a, right, b));
}

// Four frames' samples of channels c..c+3, one frame per 128-bit lane; the
// mask keeps the last group from reading past the frame.
KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX512 __m512 rowAvx512 (const float* f, std::size_t stride, __mmask8 mask)
{
    __m512 r = _mm512_castps128_ps512 (_mm_maskz_loadu_ps (mask, f));
    r = _mm512_insertf32x4 (r, _mm_maskz_loadu_ps (mask, f + 4 * stride), 1);
    r = _mm512_insertf32x4 (r, _mm_maskz_loadu_ps (mask, f + 8 * stride), 2);
    return _mm512_insertf32x4 (r, _mm_maskz_loadu_ps (mask, f + 12 * stride), 3);
}

// Frames j..j+15 of channels c..c+rows-1, lane q of a register holding
// frame j+4q+i, so the in-lane transpose leaves sixteen consecutive samples
// of a channel in one register.
KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX512 void groupAvx512 (const float* in, std::size_t stride, const Quad& q,
                                                            std::size_t c, std::size_t rows, __mmask8 mask,
                                                            std::size_t j)
{
    const float* f = in + j * stride + c;
    const __m512 r0 = rowAvx512 (f, stride, mask);
    const __m512 r1 = rowAvx512 (f + stride, stride, mask);
    const __m512 r2 = rowAvx512 (f + 2 * stride, stride, mask);
    const __m512 r3 = rowAvx512 (f + 3 * stride, stride, mask);
    // The all-ones zero-masked forms are the plain instructions; GCC 12's
    // unmasked ones trip -Wmaybe-uninitialized inside its own header.
    const __m512 t0 = _mm512_maskz_unpacklo_ps (0xffff, r0, r1);
    const __m512 t1 = _mm512_maskz_unpackhi_ps (0xffff, r0, r1);
    const __m512 t2 = _mm512_maskz_unpacklo_ps (0xffff, r2, r3);
    const __m512 t3 = _mm512_maskz_unpackhi_ps (0xffff, r2, r3);
    _mm512_storeu_ps (q.o[0] + j, _mm512_shuffle_ps (t0, t2, _MM_SHUFFLE (1, 0, 1, 0)));
    if (rows > 1)
        _mm512_storeu_ps (q.o[1] + j, _mm512_shuffle_ps (t0, t2, _MM_SHUFFLE (3, 2, 3, 2)));
    if (rows > 2)
        _mm512_storeu_ps (q.o[2] + j, _mm512_shuffle_ps (t1, t3, _MM_SHUFFLE (1, 0, 1, 0)));
    if (rows > 3)
        _mm512_storeu_ps (q.o[3] + j, _mm512_shuffle_ps (t1, t3, _MM_SHUFFLE (3, 2, 3, 2)));
}

KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX512 std::size_t
transposeAvx512 (const float* in, std::size_t stride, float* const* d, std::size_t lanes, std::size_t count)
{
    // 5.1 goes to AVX's pairs kernel, which measured faster than these
    // groups: the copy is bound by its loads, not by the width.
    if (stride == 6 && lanes == 6)
        return 0;
    Quad q {};
    if (stride == 2 && lanes == 2)
    {
        const __m512i left = _mm512_setr_epi32 (0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i right = _mm512_setr_epi32 (1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
#define KESTRUNE_PULL_STEP(j) stereoAvx512 (in, q, left, right, j)
        KESTRUNE_PULL_WALK (16, 0, false, 1, q = outputsOf<4> (d, 0, 2), KESTRUNE_PULL_STEP)
#undef KESTRUNE_PULL_STEP
    }
    std::size_t rows = 0;
    __mmask8 mask = 0;
#define KESTRUNE_PULL_STEP(j) groupAvx512 (in, stride, q, c, rows, mask, j)
    KESTRUNE_PULL_WALK (16, 0, true, lanes,
                        (rows = lanes - c, q = outputsOf<4> (d, c, rows),
                         mask = (__mmask8) (c + 4 <= stride ? 0xf : (1u << (stride - c)) - 1)),
                        KESTRUNE_PULL_STEP)
#undef KESTRUNE_PULL_STEP
}
#endif
#undef KESTRUNE_PULL_WALK
#undef KESTRUNE_PULL_UNROLL

// Each tier's kernels over one run, a run too short for the widest steps
// falling to the next narrower ones and the last frames to the scalar loop.
KESTRUNE_PULL_INLINE void transposePortable (const float* in, std::size_t stride, float* const* d, std::size_t lanes,
                                             std::size_t count)
{
    transposeScalar (in, stride, d, lanes, 0, count);
}

#if KESTRUNE_PULL_X86
KESTRUNE_PULL_INLINE void transposeTierSse (const float* in, std::size_t stride, float* const* d, std::size_t lanes,
                                            std::size_t count)
{
    transposeScalar (in, stride, d, lanes, transposeSse (in, stride, d, lanes, count), count);
}

KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX void transposeTierAvx (const float* in, std::size_t stride, float* const* d,
                                                              std::size_t lanes, std::size_t count)
{
    std::size_t j = transposeAvx (in, stride, d, lanes, count);
    if (j == 0)
        j = transposeSse (in, stride, d, lanes, count);
    transposeScalar (in, stride, d, lanes, j, count);
}

KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX2 void transposeTierAvx2 (const float* in, std::size_t stride, float* const* d,
                                                                std::size_t lanes, std::size_t count)
{
    std::size_t j = transposeAvx2 (in, stride, d, lanes, count);
    if (j == 0)
        j = transposeSse (in, stride, d, lanes, count);
    transposeScalar (in, stride, d, lanes, j, count);
}

KESTRUNE_PULL_INLINE KESTRUNE_PULL_AVX512 void
transposeTierAvx512 (const float* in, std::size_t stride, float* const* d, std::size_t lanes, std::size_t count)
{
    std::size_t j = transposeAvx512 (in, stride, d, lanes, count);
    if (j == 0)
        j = transposeAvx2 (in, stride, d, lanes, count);
    if (j == 0)
        j = transposeSse (in, stride, d, lanes, count);
    transposeScalar (in, stride, d, lanes, j, count);
}
#endif

// With as many outputs as the ring carries (the usual case: the header
// follows the host's channel count) the stride becomes a constant, the
// channel loop unrolls and the group masks fold away. Both runs of a block
// go through one entry and one dispatch: a wrap costs its second walk only.
#define KESTRUNE_PULL_RUNS(kernel, s, l)                                                                               \
    {                                                                                                                  \
        kernel (in, s, d, l, count);                                                                                   \
        if (restCount != 0)                                                                                            \
        {                                                                                                              \
            for (std::size_t k = 0; k < (l); ++k)                                                                      \
                d[k] += count;                                                                                         \
            kernel (rest, s, d, l, restCount);                                                                         \
        }                                                                                                              \
        return;                                                                                                        \
    }
#define KESTRUNE_PULL_STRIDES(kernel)                                                                                  \
    if (lanes == stride)                                                                                               \
    {                                                                                                                  \
        switch (stride)                                                                                                \
        {                                                                                                              \
            case 2: KESTRUNE_PULL_RUNS (kernel, 2, 2)                                                                  \
            case 3: KESTRUNE_PULL_RUNS (kernel, 3, 3)                                                                  \
            case 4: KESTRUNE_PULL_RUNS (kernel, 4, 4)                                                                  \
            case 5: KESTRUNE_PULL_RUNS (kernel, 5, 5)                                                                  \
            case 6: KESTRUNE_PULL_RUNS (kernel, 6, 6)                                                                  \
            case 7: KESTRUNE_PULL_RUNS (kernel, 7, 7)                                                                  \
            case 8: KESTRUNE_PULL_RUNS (kernel, 8, 8)                                                                  \
            case 10: KESTRUNE_PULL_RUNS (kernel, 10, 10)                                                               \
            case 12: KESTRUNE_PULL_RUNS (kernel, 12, 12)                                                               \
            case 16: KESTRUNE_PULL_RUNS (kernel, 16, 16)                                                               \
            default: break;                                                                                            \
        }                                                                                                              \
    }                                                                                                                  \
    KESTRUNE_PULL_RUNS (kernel, stride, lanes)

// The `lanes` leading outputs, all non-null, from a block of frames of more
// than one sample: `count` (> 0) from `in`, then `restCount` from `rest`.
// `d` is the caller's copy of the outputs, moved on past the first run.
KESTRUNE_PULL_ENTRY void runPortable (const float* in, std::size_t count, const float* rest, std::size_t restCount,
                                      std::size_t stride, float** d,
                                      std::size_t lanes) { KESTRUNE_PULL_RUNS (transposePortable, stride, lanes) }

#if KESTRUNE_PULL_X86
KESTRUNE_PULL_ENTRY
    void runSse (const float* in, std::size_t count, const float* rest, std::size_t restCount, std::size_t stride,
                 float** d, std::size_t lanes) { KESTRUNE_PULL_STRIDES (transposeTierSse) }

KESTRUNE_PULL_ENTRY KESTRUNE_PULL_AVX
    void runAvx (const float* in, std::size_t count, const float* rest, std::size_t restCount, std::size_t stride,
                 float** d, std::size_t lanes) { KESTRUNE_PULL_STRIDES (transposeTierAvx) }

KESTRUNE_PULL_ENTRY KESTRUNE_PULL_AVX2
    void runAvx2 (const float* in, std::size_t count, const float* rest, std::size_t restCount, std::size_t stride,
                  float** d, std::size_t lanes) { KESTRUNE_PULL_STRIDES (transposeTierAvx2) }

KESTRUNE_PULL_ENTRY KESTRUNE_PULL_AVX512
    void runAvx512 (const float* in, std::size_t count, const float* rest, std::size_t restCount, std::size_t stride,
                    float** d, std::size_t lanes)
{
    KESTRUNE_PULL_STRIDES (transposeTierAvx512)
}
#endif
#undef KESTRUNE_PULL_STRIDES
#undef KESTRUNE_PULL_RUNS

// Channel-major copy that skips null outputs; only for the rare call that
// has some, where the kernels' fixed set of destinations does not fit.
void copyRun (const float* frames, std::uint32_t stride, float* const* outputs, std::uint32_t lanes,
              std::uint32_t offset, std::uint32_t count)
{
    for (std::uint32_t k = 0; k < lanes; ++k)
    {
        float* out = outputs[k];
        if (out == nullptr)
            continue;
        out += offset;
        const float* in = frames + k;
        for (std::uint32_t j = 0; j < count; ++j)
            out[j] = in[(std::size_t) j * stride];
    }
}

using Run = void (*) (const float* in, std::size_t count, const float* rest, std::size_t restCount, std::size_t stride,
                      float** d, std::size_t lanes);

// One tier's whole copy: the extra outputs zeroed, the null ones skipped,
// the two runs through its kernels.
template <Run run>
void copyThrough (const float* first, const float* ringStart, std::uint32_t firstRun, std::uint32_t copied,
                  std::uint32_t stride, float* const* outputs, int numOutputs)
{
    const auto outputCount = (std::uint32_t) numOutputs;
    const std::uint32_t lanes = std::min (outputCount, stride);

    for (std::uint32_t k = stride; k < outputCount; ++k)
        if (float* out = outputs[k])
            std::memset (out, 0, copied * sizeof (float)); // all-zero bits are +0.0f

    // Left uninitialised: only the first `lanes` are read, and zeroing the
    // whole array (a rep stos) cost more than a short block's copy.
    float* d[maxChannels];
    bool anyNull = false;
    for (std::uint32_t k = 0; k < lanes; ++k)
    {
        d[k] = outputs[k];
        anyNull |= d[k] == nullptr;
    }

    if (anyNull)
    {
        copyRun (first, stride, outputs, lanes, 0, firstRun);
        copyRun (ringStart, stride, outputs, lanes, firstRun, copied - firstRun);
        return;
    }

    const std::uint32_t rest = copied - firstRun;
    if (stride == 1)
    {
        std::memcpy (d[0], first, firstRun * sizeof (float));
        std::memcpy (d[0] + firstRun, ringStart, rest * sizeof (float));
    }
    else if (firstRun != 0)
        run (first, firstRun, ringStart, rest, stride, d, lanes);
    else if (rest != 0)
        run (ringStart, rest, nullptr, 0, stride, d, lanes);
}

// Decided once at load time, never on the audio thread: the widest tier
// the processor has. AVX-512 only where VBMI comes with it: that leaves out
// the Skylake-SP and Cascade Lake Xeons (iMac Pro, Mac Pro 2019), whose
// clock drops when 512-bit code runs, which would slow every other plug-in
// on the audio thread.
const CopyTier loaded = []
{
    for (auto tier = std::size (copyTiers); tier-- > 0;)
        if (copyTierLacks (copyTiers[tier]) == nullptr)
            return copyTiers[tier];
    return CopyTier::portable;
}();
} // namespace

const char* copyTierLacks (CopyTier tier)
{
#if KESTRUNE_PULL_X86
    __builtin_cpu_init();
    const bool avx = __builtin_cpu_supports ("avx"), avx2 = __builtin_cpu_supports ("avx2");
    switch (tier)
    {
        case CopyTier::portable:
        case CopyTier::sse: return nullptr;
        case CopyTier::avx: return avx ? nullptr : "AVX";
        case CopyTier::avx2: return ! avx ? "AVX" : ! avx2 ? "AVX2" : nullptr;
        case CopyTier::avx512:
            if (! __builtin_cpu_supports ("avx512f"))
                return "AVX-512 F";
            if (! __builtin_cpu_supports ("avx512vl"))
                return "AVX-512 VL";
            return __builtin_cpu_supports ("avx512vbmi") ? nullptr : "AVX-512 VBMI";
    }
    return "?";
#else
    return tier == CopyTier::portable ? nullptr : "x86-64";
#endif
}

const char* copyTierName (CopyTier tier)
{
    switch (tier)
    {
        case CopyTier::portable: return "portable";
        case CopyTier::sse: return "sse";
        case CopyTier::avx: return "avx";
        case CopyTier::avx2: return "avx2";
        case CopyTier::avx512: return "avx512";
    }
    return "?";
}

CopyTier loadedCopyTier() { return loaded; }

PlanarCopy planarCopyOf (CopyTier tier)
{
    if (copyTierLacks (tier) != nullptr)
        return nullptr;
    switch (tier)
    {
        case CopyTier::portable: return copyThrough<runPortable>;
#if KESTRUNE_PULL_X86
        case CopyTier::sse: return copyThrough<runSse>;
        case CopyTier::avx: return copyThrough<runAvx>;
        case CopyTier::avx2: return copyThrough<runAvx2>;
        case CopyTier::avx512: return copyThrough<runAvx512>;
#else
        case CopyTier::sse:
        case CopyTier::avx:
        case CopyTier::avx2:
        case CopyTier::avx512: break;
#endif
    }
    return nullptr;
}

void copyFramesToPlanar (const float* first, const float* ringStart, std::uint32_t firstRun, std::uint32_t copied,
                         std::uint32_t stride, float* const* outputs, int numOutputs)
{
#if KESTRUNE_PULL_X86
    switch (loaded)
    {
        case CopyTier::avx512:
            return copyThrough<runAvx512> (first, ringStart, firstRun, copied, stride, outputs, numOutputs);
        case CopyTier::avx2:
            return copyThrough<runAvx2> (first, ringStart, firstRun, copied, stride, outputs, numOutputs);
        case CopyTier::avx:
            return copyThrough<runAvx> (first, ringStart, firstRun, copied, stride, outputs, numOutputs);
        case CopyTier::sse:
            return copyThrough<runSse> (first, ringStart, firstRun, copied, stride, outputs, numOutputs);
        case CopyTier::portable: break;
    }
#endif
    copyThrough<runPortable> (first, ringStart, firstRun, copied, stride, outputs, numOutputs);
}

} // namespace kestrune
