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
// the file, so under a limit below the region only a file already sized and
// backed is accepted.
bool sizeRegionFile (int descriptor)
{
    if (link::sizeLimitBelowRegion())
        return link::alreadySized (descriptor);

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

} // namespace kestrune
