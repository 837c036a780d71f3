#include "LockTable.h"

namespace kestrune::standin
{

std::string describeHolder (const std::string& path)
{
    const auto holders = flockHolders (path);
    if (holders.empty())
        return lockTableReadable() ? "no process" : "holder unknown";
    // One holder at a time: two would be a fault of the link, not a name to pick.
    if (holders.size() != 1)
        return "holder unknown";
    const auto name = processName (holders.front());
    return "process " + std::to_string (holders.front()) + (name ? " (" + *name + ")" : "");
}

} // namespace kestrune::standin
