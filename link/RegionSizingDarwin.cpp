#include "LinkInternals.h"

#include <cerrno>

#include <unistd.h>

namespace kestrune
{

// macOS has no posix_fallocate, and what F_PREALLOCATE reserves past the
// physical end says nothing of holes inside the file. Zeros written through
// the file do: each block is allocated by the write, and a full disk fails the
// write instead of a later store into the mapping, and the writes give the
// file its length as they go: a full disk leaves a new file short, never full
// length with holes another party could map. A longer file keeps its length,
// as on Linux. A write at or past a file-size limit raises SIGXFSZ even inside
// the file, so under a limit below the region nothing can be allocated, and
// only a file of the region's length whose count shows all its storage is
// accepted (a longer one's storage past the region could hide a hole).
bool sizeRegionFile (int descriptor)
{
    if (link::sizeLimitBelowRegion())
    {
        const auto extent = link::extentOf (descriptor);
        return extent.covers (regionBytes) && extent.countShowsNoHole();
    }

    static const char zeros[65536] = {};
    for (std::size_t done = 0; done < regionBytes;)
    {
        const std::size_t chunk = regionBytes - done < sizeof zeros ? regionBytes - done : sizeof zeros;
        const ssize_t written = ::pwrite (descriptor, zeros, chunk, (off_t) done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += (std::size_t) written;
    }
    return true;
}

// APFS (macOS 12) keeps a map of the file's holes and answers SEEK_DATA from
// it; a file system that keeps none says so by a minimum hole size of 0.
// (The C library the Linux build checks this file against has neither name.)
off_t link::nextDataAt (int descriptor, off_t offset)
{
#if defined(SEEK_DATA) && defined(_PC_MIN_HOLE_SIZE)
    if (::fpathconf (descriptor, _PC_MIN_HOLE_SIZE) > 0)
        return ::lseek (descriptor, offset, SEEK_DATA);
#else
    (void) descriptor;
    (void) offset;
#endif
    errno = EINVAL;
    return -1;
}

} // namespace kestrune
