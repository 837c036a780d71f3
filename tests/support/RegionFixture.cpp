/*
 * Empties the region's path for tests, probes its lock, and maps region bytes without going
 * through the link. Both constructors signal failure by leaving their pointer null, so isOpen()
 * must hold before header() is used. The destructors close the descriptor even after a partial
 * failure.
 */
#include "RegionFixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::test
{

void removeRegionPath()
{
    const auto path = MonitorShmHost::defaultPath();
    // unlink refuses a folder, and rmdir then removes it only if empty.
    if (::unlink (path.c_str()) != 0)
        ::rmdir (path.c_str());
}

bool regionLockIsFree()
{
    const int fd = ::open (MonitorShmHost::defaultPath().c_str(), O_RDWR | O_CLOEXEC);
    // flock belongs to the open file description, so a lock held by this same process refuses too.
    const bool free = fd >= 0 && ::flock (fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        ::close (fd);
    return free;
}

RegionView::RegionView()
{
    fd = ::open (MonitorShmHost::defaultPath().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat info = {};
    if (fd < 0 || ::fstat (fd, &info) != 0 || info.st_size < (off_t) regionBytes)
        return;
    mapping = mapRegion (fd);
}

RegionView::~RegionView()
{
    unmapRegion (mapping);
    if (fd >= 0)
        ::close (fd);
}

AliasedRegion::AliasedRegion() : page ((std::size_t)::sysconf (_SC_PAGESIZE))
{
    char name[] = "/tmp/kestrune-alias-XXXXXX";
    fd = ::mkstemp (name);
    if (fd < 0)
        return;
    ::unlink (name);
    if (::ftruncate (fd, (off_t) (regionBytes + page)) != 0)
        return;
    void* mapped = ::mmap (nullptr, regionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
        return;
    // MAP_FIXED replaces the mapping's second page with file offset 0, making it share the
    // header's memory.
    if (::mmap (static_cast<char*> (mapped) + page, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0)
        == MAP_FAILED)
    {
        ::munmap (mapped, regionBytes);
        return;
    }
    view = mapped;
    header()->channels.store (2);
    header()->capacityFrames.store (ringFrames);
}

AliasedRegion::~AliasedRegion()
{
    if (view != nullptr)
        ::munmap (view, regionBytes);
    if (fd >= 0)
        ::close (fd);
}

std::size_t AliasedRegion::frameOnHeaderWord (std::size_t offset, std::uint32_t stride) const
{
    // Rounds down to the frame containing the word: at stride 2 a frame is 8 bytes, so 20 bytes
    // into the ring is frame 2.
    return (page + offset - headerBytes) / (stride * sizeof (float));
}

} // namespace kestrune::test
