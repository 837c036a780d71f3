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
    std::pair<dev_t, ino_t> file {}; // which file the path named, for free, ours and others
};

// A moment's look at the file at the path, never a wait on it. With `keep`,
// the descriptor it read stays open there (-1 when none) for the caller.
RegionView lookAtRegion (int* keep = nullptr);

// The state in a few words, for the live line.
const char* briefly (const RegionView& view);
// The state in a sentence, for the summary and the refusal's own line.
std::string describe (const RegionView& view);

// What this process's instances counted: each file it served followed by
// its identity through a descriptor of its own, whatever the path names
// meanwhile, its count added up to the moment this process let it go (the
// count then stays as the last block left it, until the next claim sets it
// back to 0). A claim is trusted only once its heartbeat stamp is newer than
// the look that saw the file not held by this process: until then the count
// may still be the one from before the claim's zero-fill. Exact while every
// let-go is seen, which a look every few milliseconds does against claims a
// tick (125 ms) apart; a claim missed in between costs what it reset, never
// adds to the figure.
class UnderrunWatch
{
public:
    UnderrunWatch() = default;
    // The descriptors go with the watch (a run hands its figures back).
    UnderrunWatch (UnderrunWatch&& other) noexcept;
    UnderrunWatch& operator= (UnderrunWatch&&) = delete;
    ~UnderrunWatch();

    RegionView look();
    std::uint64_t counted() const { return total; }
    std::string describe() const;

private:
    struct Followed
    {
        int fd = -1;
        bool ours = false;
        std::uint32_t last = 0; // the count at the last look while ours
        std::uint64_t notOursAt = 0; // the clock just after a look saw it not ours
    };
    void follow (Followed& file);

    std::uint64_t total = 0;
    std::uint64_t lastLookEnded = 0;
    bool served = false, othersServed = false;
    // The path's file and every file still held by this process.
    std::map<std::pair<dev_t, ino_t>, Followed> files;
};

} // namespace kestrune::host
