// The tick's judging of the file and the path, and the repairs that need no
// claim: the rows of STATES.md that start from "tick". Everything here runs on
// the message thread and reads the files with pread, which returns short on a
// shortened file where a load through the mapping would fault.
#include "MonitorShmHost.h"
#include "LinkInternals.h"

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
        const auto flagsAt = (off_t) offsetof (MonitorShmHeader, flags);
        const auto stampAt = (off_t) offsetof (MonitorShmHeader, appHeartbeatNs);
        return ::pread (descriptor, &flags, sizeof flags, flagsAt) == (ssize_t) sizeof flags
            && ::pread (descriptor, &stamp, sizeof stamp, stampAt) == (ssize_t) sizeof stamp
            && companionIsLive (flags, stamp, nowNs());
    }
}

MonitorShmHost::Repair MonitorShmHost::nextRepair() const
{
    struct stat opened {}, atPath {};
    if (::fstat (fd, &opened) != 0)
        return Repair::none;

    const bool pathNamesOurs = ::lstat (defaultPath().c_str(), &atPath) == 0 && sameFile (atPath, opened);
    if (! pathNamesOurs && pathIsWorthFollowing())
        return Repair::follow;
    return holdsLock() ? judgeServedFile() : Repair::none;
}

// Another usable file at the path is followed unless ours has a live
// companion and the path's has not. No file at the path, or one we may not
// use, leaves us on ours: a companion may still be writing it. The path's
// file is opened read-write, as `open` would, so that one we may not write
// counts as no file; it is only read here, never created, sized, mapped or
// locked.
bool MonitorShmHost::pathIsWorthFollowing() const
{
    const int other = openRegionFile (defaultPath(), false);
    if (other < 0)
        return false;
    const bool usable = isUsableRegionFile (other);
    const bool otherLive = usable && companionLiveIn (other);
    ::close (other);
    return usable && (otherLive || ! companionLiveIn (fd));
}

// Damage is what breaks reading. A file shorter than the region, or one that
// lost storage the claim gave it (shortened and grown again: a store into a
// hole faults when the disk is full), is claimed again. A `capacityFrames` of
// 0 stops the reading rule and is mended in place; any other value is the
// companion's and is honoured by both sides. `channels` is the audio block's
// to set (0 included), and `magic` and `version` are never read.
MonitorShmHost::Repair MonitorShmHost::judgeServedFile() const
{
    struct stat opened {};
    if (::fstat (fd, &opened) != 0 || opened.st_size < (off_t) regionBytes || (backedAtClaim && ! link::fullyBacked (opened)))
        return Repair::reclaim;

    std::uint32_t capacity = 0;
    const auto capacityAt = (off_t) offsetof (MonitorShmHeader, capacityFrames);
    if (::pread (fd, &capacity, sizeof capacity, capacityAt) != (ssize_t) sizeof capacity)
        return Repair::reclaim;
    return capacity == 0 ? Repair::mend : Repair::none;
}

// One store, which the audio thread reads once per block: no need to hold it off.
void MonitorShmHost::mendHeader()
{
    mapping->capacityFrames.store (ringFrames, std::memory_order_release);
}

// The store into the header faults on a file too short for it, and on a hole
// there while the disk is full: unless the file covers the header and has
// storage for every byte it has, `hostLive` stays.
bool MonitorShmHost::clearHostLiveSafely()
{
    struct stat info {};
    if (mapping == nullptr || ::fstat (fd, &info) != 0 || info.st_size < (off_t) headerBytes
        || (std::uint64_t) info.st_blocks * 512u < (std::uint64_t) info.st_size)
        return false;
    mapping->flags.fetch_and (~hostLive, link::flagOrder);
    return true;
}

} // namespace kestrune
