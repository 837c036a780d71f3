#include "RegionWatch.h"

#include "Counted.h"
#include "LockTable.h"
#include "MonitorShmHost.h"
#include "RegionLook.h"

#include <algorithm>
#include <cstddef>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::host
{

// Every look goes through the region contract's file checks, so a FIFO, a
// link or another user's file at the path is reported, never waited on, in
// the words `kestrune-companion status` uses.
RegionView lookAtRegion()
{
    RegionView view;
    const auto path = MonitorShmHost::defaultPath();
    int fd = -1;
    // A descriptor and one read, not a mapping: run looks every few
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
    if (fd < 0)
    {
        if (check.refusal != RegionRefusal::missing)
        {
            view.state = RegionView::State::refused;
            view.why = check.why;
        }
        return view;
    }
    if (::pread (fd, &view.underruns, sizeof view.underruns, (off_t) offsetof (MonitorShmHeader, underrunCount))
        != (ssize_t) sizeof view.underruns)
        view.underruns = 0;
    if (struct stat info = {}; ::fstat (fd, &info) == 0)
        view.file = { info.st_dev, info.st_ino };
    ::close (fd);

    const auto holders = standin::flockHolders (path);
    if (holders.empty())
        view.state = RegionView::State::free;
    else
        view.state = std::find (holders.begin(), holders.end(), (long) ::getpid()) != holders.end()
                         ? RegionView::State::ours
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

// A count below the last one seen in the same file is a claim's new count.
RegionView UnderrunWatch::look()
{
    const auto view = lookAtRegion();
    if (view.state == RegionView::State::ours)
    {
        served = true;
        auto& last = lastSeen[view.file];
        total += view.underruns >= last ? view.underruns - last : view.underruns;
        last = view.underruns;
    }
    else
    {
        if (view.state == RegionView::State::free || view.state == RegionView::State::others)
            lastSeen.erase (view.file);
        othersServed = othersServed || view.state == RegionView::State::others;
    }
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
