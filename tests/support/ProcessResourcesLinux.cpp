/*
 * Measures what the process holds by reading /proc/self afresh on each call: directory entries for
 * descriptors and threads, lines of text for mappings, a page count for resident memory.
 * threadsOnceAtMost() polls threads() until the count falls or time runs out.
 */
#include "ProcessResourcesLinux.h"

#include "MonitorShmHost.h"

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace kestrune::test
{

namespace
{
int entriesIn (const char* folder)
{
    int count = 0;
    if (DIR* dir = ::opendir (folder))
    {
        // Skips "." and "..". While /proc/self/fd is listed, the descriptor opendir() holds is
        // counted too.
        while (const auto* entry = ::readdir (dir))
            count += entry->d_name[0] != '.';
        ::closedir (dir);
    }
    return count;
}
}

int openDescriptors() { return entriesIn ("/proc/self/fd"); }
int threads() { return entriesIn ("/proc/self/task"); }

long long residentBytes()
{
    std::ifstream statm ("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts pages: 300 resident pages of 4096 bytes give 1228800.
    return resident * ::sysconf (_SC_PAGESIZE);
}

int regionMappings() { return mappingsOf (MonitorShmHost::defaultPath()); }

int mappingsOf (const std::string& path)
{
    std::ifstream maps ("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline (maps, line);)
        count += line.find (path) != std::string::npos;
    return count;
}

int threadsOnceAtMost (int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    int count = threads();
    while (count > expected && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        count = threads();
    }
    return count;
}

} // namespace kestrune::test
