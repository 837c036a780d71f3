// The tick's judging of the file and the path, and the repairs that need no
// claim: the rows of STATES.md that start from "tick". Everything here runs on
// the message thread and reads the files with pread, which returns short on a
// shortened file where a load through the mapping would fault.
#include "MonitorShmHost.h"
#include "LinkInternals.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace kestrune
{

namespace
{
bool sameFile (const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The companion writing the file behind `descriptor` is live, by the
// header's words as pread finds them (a file too short to hold them has none).
bool companionLiveIn (int descriptor)
{
    std::uint32_t flags = 0;
    std::uint64_t stamp = 0;
    return readHeaderWord (descriptor, offsetof (MonitorShmHeader, flags), flags)
           && readHeaderWord (descriptor, offsetof (MonitorShmHeader, appHeartbeatNs), stamp)
           && companionIsLive (flags, stamp, nowNs());
}
}

// At every tick, before the judging: whether the open file's companion moved
// its heartbeat or `writePos` since the last look, and when it last did.
void MonitorShmHost::watchCompanion()
{
    std::uint64_t stamp = 0, writePos = 0;
    readHeaderWord (fd, offsetof (MonitorShmHeader, appHeartbeatNs), stamp);
    readHeaderWord (fd, offsetof (MonitorShmHeader, writePos), writePos);
    const auto now = link::steadyNs();
    auto& seen = companionSeen;
    if (! seen.known || stamp != seen.stamp || writePos != seen.writePos)
        seen = { true, stamp, writePos, now };
}

// A file just taken has no history: its companion counts as moving from now.
void MonitorShmHost::forgetCompanion() { companionSeen = { false, 0, 0, link::steadyNs() }; }

// Against a file the path names, the open file's companion holds the link
// only while live and still moving: a stamp that stood still for about four
// ticks belongs to a companion that stopped or left, however fresh its age
// (a stamp ahead of a clock stepped back looks fresh for as long as the step).
bool MonitorShmHost::openFileHoldsLink() const
{
    return link::steadyNs() - companionSeen.movedAtNs < link::progressWindowNs && companionLiveIn (fd);
}

MonitorShmHost::Repair MonitorShmHost::nextRepair() const
{
    struct stat opened
    {
    }, atPath {};
    if (::fstat (fd, &opened) != 0)
        return Repair::none;

    const bool pathNamesOurs = ::lstat (defaultPath().c_str(), &atPath) == 0 && sameFile (atPath, opened);
    if (! pathNamesOurs && pathIsWorthFollowing())
        return Repair::follow;
    return holdsLock() ? judgeServedFile() : Repair::none;
}

// Another usable file at the path is followed unless ours has a companion
// that holds the link and the path's has no live one. No file at the path, or
// one we may not use, leaves us on ours: a companion may still be writing it.
// The path's file is opened read-write, as `open` would, so that one we may
// not write counts as no file; it is only read here, never created, sized,
// mapped or locked.
bool MonitorShmHost::pathIsWorthFollowing() const
{
    const int other = openRegionFile (defaultPath(), false);
    if (other < 0)
        return false;
    const bool usable = isUsableRegionFile (other);
    const bool otherLive = usable && companionLiveIn (other);
    ::close (other);
    return usable && (otherLive || ! openFileHoldsLink());
}

// Damage is what breaks reading. A file shorter than the region, or one that
// lost storage the claim gave it (a hole in the region, by the file system's
// own map, however much storage lies past it: a store into a hole faults
// when the disk is full), is claimed again. A `capacityFrames` of
// 0 stops the reading rule and is mended in place; any other value is the
// companion's and is honoured by both sides. `channels` is the audio block's
// to set (0 included), and `magic` and `version` are never read.
MonitorShmHost::Repair MonitorShmHost::judgeServedFile() const
{
    const auto extent = link::extentOf (fd);
    const bool whole = backedAtClaim && link::writtenWithoutHoles (fd, extent);
    if (! extent.covers (regionBytes) || (backedAtClaim && ! whole))
        return Repair::reclaim;

    std::uint32_t capacity = 0;
    if (! readHeaderWord (fd, offsetof (MonitorShmHeader, capacityFrames), capacity))
        return Repair::reclaim;
    if (capacity != 0)
        return Repair::none;
    // The mend stores into the header: in place only where no hole can make
    // that store fault; a region not known whole is claimed instead.
    return whole ? Repair::mend : Repair::reclaim;
}

// Block by block, each asked at its own offset: one SEEK_HOLE from 0 would
// scan on to the first hole, far past the region of a longer file (10 ms a
// tick for a GiB written through, on tmpfs). A block is the smallest hole
// the file system makes; a page, the smallest the mapping faults on.
bool link::writtenWithoutHoles (int descriptor, const FileExtent& extent)
{
    if (! extent.known)
        return false;
    static const auto pageBytes = (std::uint64_t)::sysconf (_SC_PAGESIZE);
    const std::uint64_t step =
        std::clamp<std::uint64_t> (extent.blockBytes, 512u, std::max<std::uint64_t> (pageBytes, 512u));
    const std::uint64_t end = std::min<std::uint64_t> (extent.length, regionBytes);
    for (std::uint64_t at = 0; at < end; at += step)
    {
        const off_t data = nextDataAt (descriptor, (off_t) at);
        if (data < 0 && errno != ENXIO && at == 0)
            return extent.countShowsNoHole(); // no map to ask
        if (data != (off_t) at)
            return false;
    }
    return true;
}

// One store, which the audio thread reads once per block: no need to hold it off.
void MonitorShmHost::mendHeader() { mapping->capacityFrames.store (ringFrames, std::memory_order_release); }

// The store into the header faults on a file too short for it, and on a hole
// there while the disk is full: unless the file covers the header and has no
// hole up to the region's end (or its own), `hostLive` stays.
bool MonitorShmHost::clearHostLiveSafely()
{
    const auto extent = link::extentOf (fd);
    if (mapping == nullptr || ! extent.covers (headerBytes) || ! link::writtenWithoutHoles (fd, extent))
        return false;
    mapping->flags.fetch_and (~hostLive, link::flagOrder);
    return true;
}

} // namespace kestrune
