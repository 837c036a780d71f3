#include "LinkInternals.h"

#include <cerrno>

#include <unistd.h>

namespace kestrune
{

// macOS has no posix_fallocate, and what F_PREALLOCATE reserves past the
// physical end says nothing of holes inside the file. Zeros written through
// the file do: each block is allocated by the write, and a full disk fails the
// write instead of a later store into the mapping. The zeros first, then the
// length, as on Linux: a full disk leaves a new file short, never full length
// with holes another party could map; ftruncate then shortens a longer file.
// A write at or past a file-size limit raises SIGXFSZ even inside the file, so
// under a limit below the region only a file already sized is accepted.
bool sizeRegionFile (int descriptor)
{
    if (link::sizeLimitBelowRegion())
        return link::alreadySized (descriptor) && ::ftruncate (descriptor, (off_t) regionBytes) == 0;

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
    return ::ftruncate (descriptor, (off_t) regionBytes) == 0;
}

} // namespace kestrune
