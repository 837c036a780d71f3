#pragma once
// Who holds a file's flock, as far as the system says: the serving plug-in's
// process, for `kestrune-companion status`, and the single holder the churn
// and survival tests assert. Linux reads the kernel's table (/proc/locks);
// where the system keeps no such table the answer is "unknown", never "none".

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace kestrune::standin
{

// The processes holding a whole-file (flock) lock on the file at `path`; none
// when the file is missing. Waiters are not holders. Nothing where the system
// cannot say (see lockTableReadable).
std::vector<long> flockHolders (const std::string& path);
// The same for a file known by its identity (`fstat`), at the path or not.
std::vector<long> flockHolders (const struct stat& file);

// Whether this system lets flockHolders see the table at all.
bool lockTableReadable();

// The process's command name ("kestrune-host"), or nothing when unknown.
std::optional<std::string> processName (long pid);

// "process 1234 (kestrune-host)", "process 1234", "no process" or "holder
// unknown" (the system cannot say): for people, in the words every tool uses.
std::string describeHolder (const std::string& path);

} // namespace kestrune::standin
