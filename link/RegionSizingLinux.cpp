#include "LinkInternals.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kestrune
{

// The blocks first, then the length: posix_fallocate grows the file only when
// it succeeds, so a full disk leaves a new file empty, never full length with
// holes another party could map; ftruncate then shortens a longer file. Under
// a file-size limit below the region only a file already sized is accepted
// (shortening it raises no signal).
bool sizeRegionFile (int descriptor)
{
    if (link::sizeLimitBelowRegion())
        return link::alreadySized (descriptor) && ::ftruncate (descriptor, (off_t) regionBytes) == 0;

    int result = 0;
    do
        result = ::posix_fallocate (descriptor, 0, (off_t) regionBytes);
    while (result == EINTR);
    return result == 0 && ::ftruncate (descriptor, (off_t) regionBytes) == 0;
}

} // namespace kestrune
