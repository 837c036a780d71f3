#include "MonitorShmHost.h"
#include "PlanarCopy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune
{

namespace
{
    constexpr auto relaxed = std::memory_order_relaxed;
    // Both parties change `flags`, each its own bit, and the contract with the
    // companion application has every such change sequentially consistent.
    constexpr auto flagOrder = std::memory_order_seq_cst;

    bool lockExclusively (int descriptor) { return ::flock (descriptor, LOCK_EX | LOCK_NB) == 0; }
    bool growToRegion (int descriptor) { return ::ftruncate (descriptor, (off_t) regionBytes) == 0; }
}

MonitorShmHost::~MonitorShmHost() { release(); }

std::string MonitorShmHost::defaultPath()
{
    return regionFilePath();
}

void MonitorShmHost::close() { release(); }

void MonitorShmHost::release()
{
    if (active.load (relaxed) && mapping != nullptr)
        mapping->flags.fetch_and (~hostLive, flagOrder);

    unmapRegion (mapping);
    mapping = nullptr;

    if (fd >= 0)
        ::close (fd);

    fd = -1;
    active.store (false, std::memory_order_release);
    standby.store (false, std::memory_order_release);
}

bool MonitorShmHost::open()
{
    release();

    const int descriptor = openRegionFile (defaultPath(), true);
    if (descriptor < 0)
        return false;

    if (! isUsableRegionFile (descriptor))
    {
        ::close (descriptor);
        return false;
    }

    const bool won = lockExclusively (descriptor);
    if (won && ! growToRegion (descriptor))
    {
        ::close (descriptor);
        return false;
    }

    mapping = mapRegion (descriptor);
    if (mapping == nullptr)
    {
        ::close (descriptor);
        return false;
    }

    fd = descriptor;

    if (won)
        serve();
    else
        standby.store (true, std::memory_order_release);
    return true;
}

// Only once the region is re-initialised may the audio thread see `active`.
void MonitorShmHost::serve()
{
    initHeader();
    standby.store (false, std::memory_order_release);
    active.store (true, std::memory_order_release);
    touchHeartbeat();
}

void MonitorShmHost::initHeader()
{
    std::memset (static_cast<void*> (mapping), 0, regionBytes);

    // Release stores keep the companion from seeing these out of order.
    constexpr auto ordered = std::memory_order_release;
    mapping->magic.store (headerMagic, ordered);
    mapping->version.store (layoutVersion, ordered);
    mapping->channels.store (2, ordered);
    mapping->capacityFrames.store (ringFrames, ordered);
    mapping->flags.store (hostLive, ordered);
    mapping->writePos.store (0, ordered);
    mapping->readPos.store (0, ordered);
}

bool MonitorShmHost::tryTakeOver()
{
    if (active.load (relaxed))
        return true;
    if (! standby.load (relaxed) || fd < 0 || mapping == nullptr)
        return false;
    if (! lockExclusively (fd))
        return false;

    if (! growToRegion (fd))
    {
        ::flock (fd, LOCK_UN);
        return false;
    }

    serve();
    return true;
}

void MonitorShmHost::touchHeartbeat()
{
    if (! active.load (std::memory_order_acquire) || mapping == nullptr)
        return;
    mapping->flags.fetch_or (hostLive, flagOrder);
    mapping->hostHeartbeatNs.store (nowNs(), relaxed);
}

void MonitorShmHost::setHostConfig (std::uint32_t sampleRate, std::uint32_t blockSize, std::uint32_t channelCount)
{
    if (! active.load (std::memory_order_acquire) || mapping == nullptr)
        return;

    mapping->hostSampleRate.store (sampleRate, relaxed);
    mapping->hostBlockSize.store (blockSize, relaxed);

    // Frames already buffered were written with the old stride: drop them.
    if (channelCount >= 1 && channelCount <= maxChannels && channelCount != mapping->channels.load (relaxed))
    {
        mapping->channels.store (channelCount, relaxed);
        mapping->readPos.store (mapping->writePos.load (std::memory_order_acquire), std::memory_order_release);
    }

    touchHeartbeat();
}

void MonitorShmHost::pullPlanar (float* const* outputs, int numChannels, int numFrames)
{
    if (outputs == nullptr || numFrames <= 0 || numChannels <= 0
        || ! active.load (std::memory_order_acquire) || mapping == nullptr)
        return;

    const std::uint32_t capacity = mapping->capacityFrames.load (relaxed);
    const std::uint32_t channels = mapping->channels.load (relaxed);
    if (capacity == 0 || channels == 0)
        return;

    const std::uint64_t slots = ringSlots (capacity);
    const std::uint32_t stride = frameStride (channels);

    const std::uint64_t writePos = mapping->writePos.load (std::memory_order_acquire);
    const std::uint64_t readPos = mapping->readPos.load (relaxed);
    std::uint64_t available = bufferedFrames (writePos, readPos);
    std::uint64_t position = readPos;

    if (available > slots)
    {
        // More than a whole ring ahead: what is there is already overwritten.
        position = writePos;
        available = 0;
    }

    const auto frames = (std::uint32_t) numFrames;
    const auto copied = (std::uint32_t) std::min<std::uint64_t> (available, frames);
    if (copied > 0)
    {
        // At most two contiguous runs: up to the ring's end, then from its start.
        const auto slot = (std::uint32_t) (position % slots);
        const auto firstRun = std::min<std::uint32_t> (copied, (std::uint32_t) slots - slot);
        const float* ring = samples();
        copyFramesToPlanar (ring + (std::size_t) slot * stride, ring, firstRun, copied, stride, outputs, numChannels);
        position += copied;
    }

    mapping->readPos.store (position, std::memory_order_release);

    if (const auto missing = frames - copied; missing > 0)
        mapping->underrunCount.fetch_add (missing, std::memory_order_seq_cst);

    touchHeartbeat();
}

// A standby instance never sized the file, and whoever holds the lock may
// shrink it at any moment: a load through the mapping past the end is a
// SIGBUS, and a length check before the load leaves a window. So a standby
// instance reads header words with pread, which returns short instead of
// faulting. Status reads run on the message thread only.
template <typename T>
T MonitorShmHost::headerWord (const std::atomic<T>& field) const
{
    if (mapping == nullptr)
        return 0;
    if (active.load (std::memory_order_acquire))
        return field.load (relaxed); // we sized the file when we claimed it

    struct stat info {};
    if (::fstat (fd, &info) != 0 || info.st_size < (off_t) regionBytes)
        return 0;
    const auto offset = reinterpret_cast<const std::uint8_t*> (&field) - reinterpret_cast<const std::uint8_t*> (mapping);
    T value {};
    return ::pread (fd, &value, sizeof value, (off_t) offset) == (ssize_t) sizeof value ? value : 0;
}

bool MonitorShmHost::appIsLive() const
{
    if (mapping == nullptr)
        return false;

    const std::uint32_t flags = headerWord (mapping->flags);
    const std::uint64_t now = nowNs();
    return companionIsLive (flags, headerWord (mapping->appHeartbeatNs), now);
}

std::uint32_t MonitorShmHost::hostSampleRate() const
{
    return mapping == nullptr ? 0 : headerWord (mapping->hostSampleRate);
}

int MonitorShmHost::negotiatedChannels() const
{
    return mapping == nullptr ? 0 : (int) headerWord (mapping->channels);
}

std::uint32_t MonitorShmHost::underruns() const
{
    return mapping == nullptr ? 0 : headerWord (mapping->underrunCount);
}

float* MonitorShmHost::samples() const
{
    return mapping == nullptr ? nullptr : ringOf (mapping);
}

} // namespace kestrune
