#pragma once
// What the link's own files share and nobody else needs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RegionFormat.h"

namespace kestrune::link
{

// Both parties change `flags`, each its own bit, and the contract with the
// companion application has every such change sequentially consistent.
inline constexpr auto flagOrder = std::memory_order_seq_cst;

// An audio call's look at the epoch, its count in, its second look at the
// epoch and its look at the state, against the tick's turning away, its
// turning of the epoch and its look at the slot: all sequentially consistent,
// so a call that sees `serving` is counted in the slot the tick waits on.
inline constexpr auto visitOrder = std::memory_order_seq_cst;

// Every byte of the file has storage behind it, as the claim's sizing leaves
// it (st_blocks counts 512-byte units on Linux and macOS).
inline bool fullyBacked (const struct stat& info) { return (std::uint64_t) info.st_blocks * 512u >= regionBytes; }

// One header word of the file behind `descriptor`, by pread: on a file too
// short to hold it that returns short where a load through the mapping would
// fault. False then, or on any error, with `value` as it was.
template <typename T>
bool readHeaderWord (int descriptor, std::size_t offset, T& value)
{
    T word {};
    if (::pread (descriptor, &word, sizeof word, (off_t) offset) != (ssize_t) sizeof word)
        return false;
    value = word;
    return true;
}

inline bool lockExclusively (int descriptor) { return ::flock (descriptor, LOCK_EX | LOCK_NB) == 0; }

// A file-size limit below the region: growing the file, or writing past the
// limit, would raise SIGXFSZ (on Linux and macOS alike), so the sizing may
// only accept a file that already has its length and its storage.
inline bool sizeLimitBelowRegion()
{
    struct rlimit limit = {};
    return ::getrlimit (RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
           && limit.rlim_cur < (rlim_t) regionBytes;
}

inline bool hasRegionLength (int descriptor)
{
    struct stat info = {};
    return ::fstat (descriptor, &info) == 0 && info.st_size >= (off_t) regionBytes;
}

inline bool alreadySized (int descriptor)
{
    struct stat info = {};
    return ::fstat (descriptor, &info) == 0 && info.st_size >= (off_t) regionBytes && fullyBacked (info);
}

// About four ticks. A companion that stamps or writes keeps moving one of the
// two words far more often; one whose words stood still this long has stopped
// or left, whatever the age of its stamp says (a stamp ahead of a clock
// stepped back stays "fresh" for as long as the step).
inline constexpr std::uint64_t progressWindowNs = 500000000ull;

// The message thread's monotonic clock: wall-clock steps do not move it.
inline std::uint64_t steadyNs()
{
    using namespace std::chrono;
    return (std::uint64_t) duration_cast<nanoseconds> (steady_clock::now().time_since_epoch()).count();
}

} // namespace kestrune::link
