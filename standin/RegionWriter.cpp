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

// A full-length file is built under a temporary name beside the path
// (mkstemp: O_EXCL, mode 0600) with its storage allocated, not only its
// length: a sparse file faults on the first store into a hole once the disk
// is full, and a plug-in refuses it under a file-size limit. It is moved
// into place only if nothing is there yet, so a plug-in never maps a short
// file, never sees a second link to it, and another's file is never replaced.
void createFullLengthFile (const std::string& path)
{
    std::string temporary = path + ".XXXXXX";
    const int descriptor = ::mkstemp (temporary.data());
    if (descriptor < 0)
        return;
    errno = 0;
    const bool sized = ::fchmod (descriptor, 0600) == 0 && sizeRegionFile (descriptor);
    const int why = errno != 0 ? errno : ENOSPC; // posix_fallocate returns its error, it sets none
    ::close (descriptor);
    if (! sized || ! moveIntoPlaceUnlessTaken (temporary, path))
    {
        ::unlink (temporary.c_str());
        errno = sized ? errno : why;
    }
}

// The claim's zero-fill clears appLive and the heartbeat; its later store
// of `flags` clears appLive alone and leaves our heartbeat standing.
bool liveBitCleared (const MonitorShmHeader& h) { return (h.flags.load (std::memory_order_seq_cst) & appLive) == 0; }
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
        leave();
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
    struct stat atPath
    {
    }, mapped {};
    if (fd < 0 || ::fstat (fd, &mapped) != 0)
        return false;
    if (::lstat (openedPath.c_str(), &atPath) != 0)
    {
        // Nothing at the path: a plug-in started now would create an empty
        // file and wait for a companion, so the companion makes the region.
        if (errno != ENOENT)
            return false;
        createFullLengthFile (openedPath);
        if (::lstat (openedPath.c_str(), &atPath) != 0)
            return false;
    }
    if (atPath.st_dev == mapped.st_dev && atPath.st_ino == mapped.st_ino)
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

// A file we no longer write must not go on saying a companion produces into
// it: a plug-in serving it would wait out the heartbeat's window first.
void RegionWriter::leave()
{
    if (mapping != nullptr && sawAppLive)
        mapping->flags.fetch_and (~appLive, std::memory_order_seq_cst);
    sawAppLive = false;
}

void RegionWriter::close()
{
    if (fd >= 0)
    {
        leave();
        unmapRegion (mapping); // an attached mapping is its owner's to give back
        ::close (fd);
    }
    mapping = nullptr;
    fd = -1;
}

void RegionWriter::abandon()
{
    sawAppLive = false;
    close();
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
    if (mapping == nullptr)
        return;
    lastStamp = nowNs();
    mapping->appHeartbeatNs.store (lastStamp, relaxed);
}

bool RegionWriter::claimNoticed()
{
    if (mapping == nullptr)
        return false;
    // Only we store writePos, so any other value is a claim's. appLive clear
    // with our heartbeat still there is a claim's late store of `flags`
    // erasing the bit we set in answer to that same claim: not a new claim.
    const bool moved = mapping->writePos.load (relaxed) != lastWritePos;
    const bool zeroFilled =
        sawAppLive && liveBitCleared (*mapping) && mapping->appHeartbeatNs.load (relaxed) != lastStamp;
    if (! moved && ! zeroFilled)
        return false;
    sawAppLive = false;
    lastWritePos = mapping->writePos.load (relaxed);
    return true;
}

bool RegionWriter::served() const
{
    if (mapping == nullptr)
        return false;
    return (mapping->flags.load (relaxed) & hostLive) != 0
           && isFresh (mapping->hostHeartbeatNs.load (relaxed), nowNs());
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
    return mapping == nullptr
               ? 0
               : std::max (mapping->writePos.load (relaxed), mapping->readPos.load (std::memory_order_acquire));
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

    // Frames laid out with a stride the plug-in no longer reads with would be
    // read as noise: when `channels` changed under the copy they are dropped,
    // and the caller renders them again with the new stride.
    if (stride() != s || slots() != m)
        return 0;
    if (sawAppLive && liveBitCleared (*mapping))
        mapping->flags.fetch_or (appLive, std::memory_order_seq_cst);
    // The samples are in place before the reader may see them.
    mapping->writePos.store (position, std::memory_order_release);
    lastWritePos = position;
    return count;
}

} // namespace kestrune::companion
