#include "RegionFixture.h"

#include <fcntl.h>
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

RegionView::RegionView()
{
    fd = ::open (MonitorShmHost::defaultPath().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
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
