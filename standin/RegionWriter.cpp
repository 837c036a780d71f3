#include "RegionWriter.h"
#include "MoveIntoPlace.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::companion
{

namespace
{
    constexpr auto relaxed = std::memory_order_relaxed;

    // A full-length file is built under a temporary name and moved into place
    // only if nothing is there yet, so a plug-in never maps a short file and
    // never sees a second link to it.
    void createFullLengthFile (const std::string& path)
    {
        std::string temporary = path + ".XXXXXX";
        const int descriptor = ::mkstemp (temporary.data());
        if (descriptor < 0)
            return;
        const bool sized = ::fchmod (descriptor, 0600) == 0 && ::ftruncate (descriptor, (off_t) regionBytes) == 0;
        ::close (descriptor);
        if (! sized || ! moveIntoPlaceUnlessTaken (temporary, path))
            ::unlink (temporary.c_str());
    }
}

RegionWriter::~RegionWriter() { close(); }

bool RegionWriter::open (const std::string& path, bool createIfMissing)
{
    close();
    int descriptor = openRegionFile (path, false);
    if (descriptor < 0 && errno == ENOENT && createIfMissing)
    {
        createFullLengthFile (path);
        descriptor = openRegionFile (path, false);
    }
    openedPath = path;
    return descriptor >= 0 && adopt (descriptor);
}

// Maps `descriptor` in place of whatever was mapped; closes it and changes
// nothing when it is not a usable full-length region file.
bool RegionWriter::adopt (int descriptor)
{
    auto* mapped = mapSizedRegion (descriptor);
    if (mapped == nullptr)
    {
        ::close (descriptor);
        return false;
    }

    if (fd >= 0)
    {
        unmapRegion (mapping);
        ::close (fd);
    }
    fd = descriptor;
    mapping = mapped;
    lastWritePos = mapping->writePos.load (relaxed);
    sawAppLive = false;
    return true;
}

bool RegionWriter::reopenIfReplaced()
{
    struct stat atPath {}, mapped {};
    if (fd < 0 || ::lstat (openedPath.c_str(), &atPath) != 0 || ::fstat (fd, &mapped) != 0
        || (atPath.st_dev == mapped.st_dev && atPath.st_ino == mapped.st_ino))
        return false;

    const int descriptor = openRegionFile (openedPath, false);
    return descriptor >= 0 && adopt (descriptor);
}

void RegionWriter::attach (MonitorShmHeader* mapped)
{
    close();
    mapping = mapped;
    lastWritePos = mapped->writePos.load (relaxed);
    sawAppLive = false;
}

void RegionWriter::close()
{
    if (fd >= 0)
    {
        unmapRegion (mapping); // an attached mapping is its owner's to give back
        ::close (fd);
    }
    mapping = nullptr;
    fd = -1;
}

void RegionWriter::stamp()
{
    if (mapping == nullptr)
        return;
    mapping->flags.fetch_or (appLive, std::memory_order_seq_cst);
    sawAppLive = true;
    stampHeartbeatOnly();
}

void RegionWriter::stampHeartbeatOnly()
{
    if (mapping != nullptr)
        mapping->appHeartbeatNs.store (nowNs(), relaxed);
}

bool RegionWriter::claimNoticed()
{
    if (mapping == nullptr)
        return false;
    const bool liveCleared = sawAppLive && (mapping->flags.load (relaxed) & appLive) == 0;
    const bool rewound = mapping->writePos.load (relaxed) < lastWritePos;
    if (! liveCleared && ! rewound)
        return false;
    sawAppLive = false;
    lastWritePos = mapping->writePos.load (relaxed);
    return true;
}

std::uint32_t RegionWriter::stride() const
{
    return mapping == nullptr ? 0 : frameStride (mapping->channels.load (relaxed));
}

std::uint32_t RegionWriter::slots() const
{
    return mapping == nullptr ? 0 : ringSlots (mapping->capacityFrames.load (relaxed));
}

std::uint32_t RegionWriter::hostSampleRate() const
{
    return mapping == nullptr ? 0 : mapping->hostSampleRate.load (relaxed);
}

std::uint64_t RegionWriter::appendPosition() const
{
    // Never behind the reader: that would only buy silence until we passed it.
    return mapping == nullptr ? 0 : std::max (mapping->writePos.load (relaxed), mapping->readPos.load (std::memory_order_acquire));
}

std::uint64_t RegionWriter::buffered() const
{
    if (mapping == nullptr)
        return 0;
    const auto write = mapping->writePos.load (relaxed);
    const auto read = mapping->readPos.load (std::memory_order_acquire);
    return bufferedFrames (write, read);
}

std::uint64_t RegionWriter::freeFrames() const
{
    // A writer behind the reader resumes at the reader's position: all free.
    return slots() - std::min<std::uint64_t> (buffered(), slots());
}

std::uint64_t RegionWriter::append (const float* interleaved, std::uint64_t frames, std::uint32_t frameStride)
{
    const auto s = stride();
    const auto m = slots();
    if (mapping == nullptr || s == 0 || m == 0 || frameStride != s)
        return 0;

    const auto count = std::min (frames, freeFrames());
    auto position = appendPosition();
    float* ring = ringOf (mapping);

    for (std::uint64_t done = 0; done < count;)
    {
        const auto slot = (std::uint32_t) (position % m);
        const auto run = std::min<std::uint64_t> (count - done, m - slot);
        std::memcpy (ring + (std::size_t) slot * s, interleaved + done * s, (std::size_t) run * s * sizeof (float));
        done += run;
        position += run;
    }

    // The samples are in place before the reader may see them.
    mapping->writePos.store (position, std::memory_order_release);
    lastWritePos = position;
    return count;
}

} // namespace kestrune::companion
