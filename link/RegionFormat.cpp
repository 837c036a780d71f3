#include "RegionFormat.h"

#include <chrono>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune
{

std::string regionFilePath()
{
    return "/tmp/kestrune-monitor-" + std::to_string ((std::uint32_t) ::geteuid()) + ".shm";
}

std::uint64_t nowNs()
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds> (system_clock::now().time_since_epoch()).count();
    return (std::uint64_t) micros * 1000u;
}

int openRegionFile (const std::string& path, bool create)
{
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    return ::open (path.c_str(), flags, 0600);
}

bool isUsableRegionFile (int descriptor, std::size_t minimumBytes)
{
    struct stat info {};
    return ::fstat (descriptor, &info) == 0
        && S_ISREG (info.st_mode)
        && info.st_uid == ::geteuid()
        && info.st_nlink == 1
        && info.st_size >= (off_t) minimumBytes;
}

MonitorShmHeader* mapRegion (int descriptor)
{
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

} // namespace kestrune
