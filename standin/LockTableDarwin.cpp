#include "LockTable.h"

// macOS keeps no table of flock holders a process may read: every answer is
// "unknown", which the callers print as such.
namespace kestrune::standin
{

std::vector<long> flockHolders (const std::string&) { return {}; }
std::vector<long> flockHolders (const struct stat&) { return {}; }

bool lockTableReadable() { return false; }

std::optional<std::string> processName (long) { return std::nullopt; }

} // namespace kestrune::standin
