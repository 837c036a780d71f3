#include "LockTable.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kestrune::standin
{

namespace
{
// The file's identity as the table spells it: major:minor:inode, in hex.
std::string tableId (const struct stat& info)
{
    char id[64];
    std::snprintf (id, sizeof id, "%02x:%02x:%llu", major (info.st_dev), minor (info.st_dev),
                   (unsigned long long) info.st_ino);
    return id;
}

// One read, so the kernel prints the table in one pass under its lock; a
// table read in pieces can repeat lines when others lock meanwhile.
std::string readTable()
{
    std::string buffer (1 << 20, '\0');
    const int fd = ::open ("/proc/locks", O_RDONLY | O_CLOEXEC);
    const auto got = fd >= 0 ? ::read (fd, buffer.data(), buffer.size()) : -1;
    if (fd >= 0)
        ::close (fd);
    buffer.resize ((std::size_t) std::max<ssize_t> (got, 0));
    return buffer;
}
}

std::vector<long> flockHolders (const std::string& path)
{
    struct stat info = {};
    if (::stat (path.c_str(), &info) != 0)
        return {};
    return flockHolders (info);
}

std::vector<long> flockHolders (const struct stat& identity)
{
    const auto id = tableId (identity);

    std::istringstream table (readTable());
    std::vector<long> holders;
    for (std::string line; std::getline (table, line);)
    {
        std::istringstream words (line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        words >> number >> kind;
        if (kind == "->")
            continue; // a waiter, not a holder
        words >> mode >> access >> pid >> file;
        if (kind == "FLOCK" && file == id)
            holders.push_back (pid);
    }
    return holders;
}

bool lockTableReadable() { return ::access ("/proc/locks", R_OK) == 0; }

std::optional<std::string> processName (long pid)
{
    std::ifstream comm ("/proc/" + std::to_string (pid) + "/comm");
    std::string name;
    if (! std::getline (comm, name) || name.empty())
        return std::nullopt;
    return name;
}

} // namespace kestrune::standin
