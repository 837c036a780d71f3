#pragma once
// What `kestrune-host run` sees of the region while it plays: the file at the
// path as the companion sees it (who holds its lock, the words of its header),
// and the plug-in's underrun count followed across every file it served.
// Main thread, polled; the audio thread is never asked.

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>

namespace kestrune::host
{

struct RegionView
{
    enum class State
    {
        absent,
        refused,
        free,
        ours,
        others
    } state = State::absent;
    std::string why; // for `refused`
    std::uint32_t underruns = 0; // the file's count since its last claim
    std::pair<dev_t, ino_t> file {}; // which file the path named, for free, ours and others
};

// A moment's look at the file at the path, never a wait on it.
RegionView lookAtRegion();

// The state in a few words, for the live line.
const char* briefly (const RegionView& view);
// The state in a sentence, for the summary and the refusal's own line.
std::string describe (const RegionView& view);

// What this process's instances added to the underrun count: the increases
// seen in each file while this process held its lock, summed across files
// and claims (a claim sets the count back to 0).
class UnderrunWatch
{
public:
    RegionView look();
    std::uint64_t counted() const { return total; }
    std::string describe() const;

private:
    std::uint64_t total = 0;
    bool served = false, othersServed = false;
    // Per file, its count at the last look while this process held its lock.
    // Kept while the path names another file, so a path that comes back is
    // counted from where it was; dropped once another process, or none, holds
    // the file, since this process serves it again only after a new claim.
    std::map<std::pair<dev_t, ino_t>, std::uint32_t> lastSeen;
};

} // namespace kestrune::host
