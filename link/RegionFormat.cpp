/*
 * Opens, checks and maps the region file, and reads single header words from it.
 * `isUsableRegionFile` and `checkRegionFile` end in the same test of an opened file; the first
 * gives a yes or no, the second the refusal and its words. `mapSizedRegion` asks that test before
 * it maps, while `mapRegion` maps unasked, so its caller must have sized the file. No state is
 * kept between calls: the caller owns the descriptors and mappings it is given.
 */
#include "RegionFormat.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune
{

std::string regionFilePath() { return "/tmp/kestrune-monitor-" + std::to_string ((std::uint32_t)::geteuid()) + ".shm"; }

std::uint64_t nowNs()
{
    using namespace std::chrono;
    // Whole microseconds, so stamps are multiples of 1000: 1234567 ns past the epoch comes back as
    // 1234000.
    const auto micros = duration_cast<microseconds> (system_clock::now().time_since_epoch()).count();
    return (std::uint64_t) micros * 1000u;
}

int openRegionFile (const std::string& path, bool create)
{
    // O_CLOEXEC keeps the descriptor out of programs this process execs. The mode below counts
    // only when O_CREAT makes the file.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    return ::open (path.c_str(), flags, 0600);
}

namespace
{
// The checks on a file as opened, in one place for the link and the tools
// that say why: this user's regular file with a single link, long enough.
RegionFileCheck checkOpenedFile (const struct stat& info, std::size_t minimumBytes)
{
    if (! S_ISREG (info.st_mode))
        return { RegionRefusal::notRegular, "not a regular file" };
    if (info.st_uid != ::geteuid())
        return { RegionRefusal::anotherUsers, "a file of user " + std::to_string (info.st_uid) };
    // A count of 0 is refused too: the file was unlinked while open.
    if (info.st_nlink != 1)
        return { RegionRefusal::moreThanOneLink, "a file with " + std::to_string (info.st_nlink) + " links" };
    // With a minimum of 0 this cannot fail, so a newly created empty file passes; with
    // `regionBytes`, 524543 bytes are refused and 524544 accepted.
    if (info.st_size < (off_t) minimumBytes)
        return { RegionRefusal::shorterThanRegion, "shorter than the region ("
                                                       + std::to_string ((long long) info.st_size) + " of "
                                                       + std::to_string (minimumBytes) + " bytes)" };
    return {};
}
}

bool isUsableRegionFile (int descriptor, std::size_t minimumBytes)
{
    struct stat info = {};
    return ::fstat (descriptor, &info) == 0 && checkOpenedFile (info, minimumBytes).refusal == RegionRefusal::none;
}

RegionFileCheck checkRegionFile (const std::string& path, std::size_t minimumBytes)
{
    struct stat info = {};
    if (::lstat (path.c_str(), &info) != 0)
        return errno == ENOENT ? RegionFileCheck { RegionRefusal::missing, "missing" }
                               : RegionFileCheck { RegionRefusal::cannotOpen,
                                                   std::string ("cannot be looked at: ") + std::strerror (errno) };
    // Named from lstat first, so a FIFO is never opened and a link never followed.
    if (S_ISLNK (info.st_mode))
        return { RegionRefusal::symbolicLink, "a symbolic link" };
    // Named before the open, which would fail on a folder with EISDIR and come out as
    // `cannotOpen`.
    if (S_ISDIR (info.st_mode))
        return { RegionRefusal::folder, "a folder" };
    if (S_ISFIFO (info.st_mode))
        return { RegionRefusal::fifo, "a FIFO" };
    if (! S_ISREG (info.st_mode))
        return { RegionRefusal::notRegular, "not a regular file" };

    // Then the file itself, as opened: the path may have changed in between.
    const int descriptor = openRegionFile (path, false);
    if (descriptor < 0)
        return { RegionRefusal::cannotOpen, std::string ("cannot be opened: ") + std::strerror (errno) };
    // Overwrites what lstat found, so the verdict rests on the opened file alone.
    const bool known = ::fstat (descriptor, &info) == 0;
    ::close (descriptor);
    if (! known)
        return { RegionRefusal::notRegular, "not a regular file" };
    return checkOpenedFile (info, minimumBytes);
}

MonitorShmHeader* mapRegion (int descriptor)
{
    // mmap succeeds on a file shorter than the length asked for; the fault comes later, at the
    // first touch of a page wholly past its end.
    void* region = ::mmap (nullptr, regionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    return region == MAP_FAILED ? nullptr : static_cast<MonitorShmHeader*> (region);
}

MonitorShmHeader* mapSizedRegion (int descriptor)
{
    return isUsableRegionFile (descriptor, regionBytes) ? mapRegion (descriptor) : nullptr;
}

void unmapRegion (MonitorShmHeader* region)
{
    if (region != nullptr)
        ::munmap (static_cast<void*> (region), regionBytes);
}

namespace
{
template <typename T>
bool readWord (int descriptor, std::size_t offset, T& value)
{
    // A short read may already have filled part of the buffer, so it lands in a local and `value`
    // changes only once the whole word is in.
    T word {};
    if (::pread (descriptor, &word, sizeof word, (off_t) offset) != (ssize_t) sizeof word)
        return false;
    value = word;
    return true;
}
}

bool readHeaderWord (int descriptor, std::size_t offset, std::uint32_t& value)
{
    return readWord (descriptor, offset, value);
}

bool readHeaderWord (int descriptor, std::size_t offset, std::uint64_t& value)
{
    return readWord (descriptor, offset, value);
}

} // namespace kestrune
