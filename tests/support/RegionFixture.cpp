#include "RegionFixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::test
{

void removeRegionPath()
{
    const auto path = MonitorShmHost::defaultPath();
    if (::unlink (path.c_str()) != 0)
        ::rmdir (path.c_str());
}

bool regionLockIsFree()
{
    const int fd = ::open (MonitorShmHost::defaultPath().c_str(), O_RDWR | O_CLOEXEC);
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

} // namespace kestrune::test
