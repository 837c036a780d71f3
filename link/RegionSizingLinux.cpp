#include "LinkInternals.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kestrune
{

namespace
{
// Storage for the region inside the file's present length, which never
// grows it, so a file-size limit is never crossed. The system call itself,
// not posix_fallocate: where the file system cannot allocate, the C
// library's fallback writes, and a write past the limit is SIGXFSZ. Only
// that file system is judged by what the file already has; any other
// failure (a full disk above all) is a failed sizing, whatever the count
// says: storage past the region can make it look full around a hole.
bool backWithinLength (int descriptor)
{
    int result = 0;
    do
        result = ::fallocate (descriptor, FALLOC_FL_KEEP_SIZE, 0, (off_t) regionBytes);
    while (result != 0 && errno == EINTR);
    return result == 0 || (errno == EOPNOTSUPP && link::extentOf (descriptor).countShowsNoHole());
}
}

// The blocks and the length in one step: posix_fallocate grows the file only
// when it succeeds, so a full disk leaves a new file empty, never full length
// with holes another party could map. A longer file keeps its length: it is
// no region any companion made, and cutting it would free every block past
// the region inside the tick. Under a file-size limit below the region only a
// file that already has its length is accepted, and given its storage in place.
bool sizeRegionFile (int descriptor)
{
    if (link::sizeLimitBelowRegion())
        return link::extentOf (descriptor).covers (regionBytes) && backWithinLength (descriptor);

    int result = 0;
    do
        result = ::posix_fallocate (descriptor, 0, (off_t) regionBytes);
    while (result == EINTR);
    return result == 0;
}

// A file system that keeps no map of its holes answers through the
// kernel's generic seek: data wherever the file has length.
off_t link::nextDataAt (int descriptor, off_t offset) { return ::lseek (descriptor, offset, SEEK_DATA); }

} // namespace kestrune
