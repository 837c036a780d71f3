#include "RegionFixture.h"

#include <fcntl.h>
#include <sys/mman.h>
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
    base = reinterpret_cast<std::uint8_t*> (mapRegion (fd));
}

RegionView::~RegionView()
{
    if (base != nullptr)
        ::munmap (base, regionBytes);
    if (fd >= 0)
        ::close (fd);
}

} // namespace kestrune::test
