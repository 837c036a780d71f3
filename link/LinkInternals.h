#pragma once
// What the link's own files share and nobody else needs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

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

// One reading of a file's length and storage (`fstat`; st_blocks counts
// 512-byte units on Linux and macOS); nothing known when it fails.
struct FileExtent
{
    bool known = false;
    std::uint64_t length = 0, storedBytes = 0, blockBytes = 0;

    bool covers (std::uint64_t bytes) const { return known && length >= bytes; }
    // Where nothing better answers: storage for as many bytes as the file
    // is long. Storage past the region, or allocated past the end, counts
    // too, so this says "no hole" only of a file no longer than the region.
    bool countShowsNoHole() const { return known && length <= regionBytes && storedBytes >= length; }
};

inline FileExtent extentOf (int descriptor)
{
    struct stat info = {};
    if (::fstat (descriptor, &info) != 0)
        return {};
    return { true, (std::uint64_t) info.st_size, (std::uint64_t) info.st_blocks * 512u,
             (std::uint64_t) info.st_blksize };
}

// The file system's own map of the file's holes: the first offset at or
// after `offset` that holds data (`lseek` `SEEK_DATA`); -1 with ENXIO when
// only a hole follows, -1 with another error where it keeps no such map.
// Each kernel asks its own way (RegionSizing<platform>.cpp).
off_t nextDataAt (int descriptor, off_t offset);

// After a claim's zero-fill, whether the file has no hole before the
// region's end (or its own, if shorter), so that a store there cannot
// fault on a full disk (RegionRepair.cpp). Never before the zero-fill: a
// range allocated but not yet written (`posix_fallocate`) reads as a hole.
bool writtenWithoutHoles (int descriptor, const FileExtent& extent);

inline bool lockExclusively (int descriptor) { return ::flock (descriptor, LOCK_EX | LOCK_NB) == 0; }

// A file-size limit below the region: growing the file, or writing past the
// limit, would raise SIGXFSZ (on Linux and macOS alike), so the sizing may
// only allocate inside a file that already has the region's length, and the
// link creates no file it could not size.
inline bool sizeLimitBelowRegion()
{
    struct rlimit limit = {};
    return ::getrlimit (RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
           && limit.rlim_cur < (rlim_t) regionBytes;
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
