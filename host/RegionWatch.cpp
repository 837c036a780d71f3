#include "RegionWatch.h"

#include "Counted.h"
#include "LockTable.h"
#include "MonitorShmHost.h"
#include "RegionLook.h"

#include <algorithm>
#include <cstddef>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrune::host
{

namespace
{
// One header word, read where the file's descriptor points, not the path; 0
// where the file is too short to hold it.
template <typename Word>
Word headerWord (int fd, std::size_t offset)
{
    Word word = 0;
    readHeaderWord (fd, offset, word);
    return word;
}

bool heldByUs (const std::vector<long>& holders)
{
    return std::find (holders.begin(), holders.end(), (long) ::getpid()) != holders.end();
}
}

// Every look goes through the region contract's file checks, so a FIFO, a
// link or another user's file at the path is reported, never waited on, in
// the words `kestrune-companion status` uses.
RegionView lookAtRegion (int* keep)
{
    RegionView view;
    const auto path = MonitorShmHost::defaultPath();
    int fd = -1;
    // A descriptor, read with pread, not a mapping: run looks every few
    // milliseconds, and each unmapping would stop the audio thread's core
    // for a TLB flush.
    const auto check = standin::lookThenOpen (path,
                                              [&]
                                              {
                                                  fd = openRegionFile (path, false);
                                                  if (fd >= 0 && ! isUsableRegionFile (fd, regionBytes))
                                                  {
                                                      ::close (fd);
                                                      fd = -1;
                                                  }
                                                  return fd >= 0;
                                              });
    if (keep != nullptr)
        *keep = -1;
    if (fd < 0)
    {
        if (check.refusal != RegionRefusal::missing)
        {
            view.state = RegionView::State::refused;
            view.why = check.why;
        }
        return view;
    }
    // The holders of the file opened, not of whatever the path names by
    // now: the path may have been exchanged in between.
    struct stat info = {};
    const bool known = ::fstat (fd, &info) == 0;
    const auto holders = known ? standin::flockHolders (info) : std::vector<long> {};
    view.file = { info.st_dev, info.st_ino };
    if (keep != nullptr && known)
        *keep = fd;
    else
        ::close (fd);
    view.state = holders.empty()      ? RegionView::State::free
                 : heldByUs (holders) ? RegionView::State::ours
                                      : RegionView::State::others;
    return view;
}

const char* briefly (const RegionView& view)
{
    switch (view.state)
    {
        case RegionView::State::ours: return "serving";
        case RegionView::State::others: return "standing by";
        case RegionView::State::free: return "unclaimed";
        case RegionView::State::absent: return "no region";
        case RegionView::State::refused: return "file refused";
    }
    return "";
}

std::string describe (const RegionView& view)
{
    switch (view.state)
    {
        case RegionView::State::ours: return "serving the region";
        case RegionView::State::others: return "standing by (another process serves)";
        case RegionView::State::free: return "region unclaimed";
        case RegionView::State::absent: return "no region";
        case RegionView::State::refused:
            return "the plug-in refuses the file at " + MonitorShmHost::defaultPath() + " (" + view.why + ")";
    }
    return "";
}

UnderrunWatch::UnderrunWatch (UnderrunWatch&& other) noexcept
    : total (other.total), lastLookEnded (other.lastLookEnded), served (other.served),
      othersServed (other.othersServed), files (std::exchange (other.files, {}))
{
}

UnderrunWatch::~UnderrunWatch()
{
    for (auto& [identity, file] : files)
        ::close (file.fd);
}

// The lock first, then the words: a count read after seeing the lock is the
// holder's. The stamp before the count: the claim stamps after its zero-fill.
void UnderrunWatch::follow (Followed& file)
{
    struct stat info = {};
    if (::fstat (file.fd, &info) != 0)
        return;
    const auto holders = standin::flockHolders (info);
    if (! heldByUs (holders))
    {
        // Let go: the count stays as this process's last block left it,
        // unless another process's claim has set it back already.
        if (file.ours && holders.empty())
        {
            const auto count = headerWord<std::uint32_t> (file.fd, offsetof (MonitorShmHeader, underrunCount));
            total += count >= file.last ? count - file.last : 0;
        }
        file.ours = false;
        file.notOursAt = nowNs();
        return;
    }
    if (! file.ours)
    {
        if (headerWord<std::uint64_t> (file.fd, offsetof (MonitorShmHeader, hostHeartbeatNs)) <= file.notOursAt)
            return; // claimed, but perhaps not yet zero-filled: the next look
        file.ours = true;
        file.last = 0;
    }
    served = true;
    const auto count = headerWord<std::uint32_t> (file.fd, offsetof (MonitorShmHeader, underrunCount));
    // Below the last one: claimed again while held (a repaired file).
    total += count >= file.last ? count - file.last : count;
    file.last = count;
}

RegionView UnderrunWatch::look()
{
    int fd = -1;
    const auto view = lookAtRegion (&fd);
    othersServed = othersServed || view.state == RegionView::State::others;
    if (fd >= 0)
    {
        auto [at, fresh] = files.try_emplace (view.file);
        if (fresh)
        {
            at->second.fd = fd;
            // Not at the path at the last look, so not claimed before it.
            at->second.notOursAt = lastLookEnded;
        }
        else
            ::close (fd);
    }
    for (auto at = files.begin(); at != files.end();)
    {
        follow (at->second);
        if (! at->second.ours && at->first != view.file)
        {
            ::close (at->second.fd);
            at = files.erase (at);
        }
        else
            ++at;
    }
    lastLookEnded = nowNs();
    return view;
}

std::string UnderrunWatch::describe() const
{
    if (served)
        return standin::counted (total, "frame", "frames") + " (the plug-in's count while this process served)";
    if (othersServed)
        return "stood by: another process served";
    return "none counted: no process served the region";
}

} // namespace kestrune::host
