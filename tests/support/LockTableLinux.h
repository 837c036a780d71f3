#pragma once
// The kernel's table of file locks, as /proc/locks prints it.

#include <string>
#include <vector>

#include <sys/stat.h>

namespace kestrune::test
{

// The processes holding a whole-file (flock) lock on the file at `path`; none
// when the file is missing. Waiters are not holders.
std::vector<long> flockHolders (const std::string& path);
// The same for a file known by its identity (`fstat`), at the path or not.
std::vector<long> flockHolders (const struct stat& file);

} // namespace kestrune::test
