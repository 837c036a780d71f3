#include "MonitorShmHost.h"
#include "LinkInternals.h"
#include "PlanarCopy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <sys/file.h>
#include <unistd.h>

namespace kestrune
{

// An audio call inside the link: counted in before it looks at `active`, and
// out again when it returns. It may touch the mapping only if `entered`.
class MonitorShmHost::AudioVisit
{
public:
    explicit AudioVisit (MonitorShmHost& link) : owner (link)
    {
        owner.audioEntries.fetch_add (1, link::visitOrder);
        entered = owner.active.load (link::visitOrder) && owner.mapping != nullptr;
    }
    // Release: the call's use of the mapping comes before the tick sees it out.
    ~AudioVisit() { owner.audioExits.fetch_add (1, std::memory_order_release); }
    AudioVisit (const AudioVisit&) = delete;
    AudioVisit& operator= (const AudioVisit&) = delete;

    bool entered = false;

private:
    MonitorShmHost& owner;
};

MonitorShmHost::~MonitorShmHost() { release(); }

std::string MonitorShmHost::defaultPath()
{
    return regionFilePath();
}

bool MonitorShmHost::open()
{
    release();
    wanted = true;
    return takeFile (openRegionFile (defaultPath(), true));
}

void MonitorShmHost::close()
{
    release();
    wanted = false;
}

// Takes the open file `descriptor` (or -1) in place of whatever the link
// holds, serving it if its lock is won and it can be sized, standing by if
// the lock is refused. False, with `descriptor` closed and the link as it
// was, when the file is unusable or cannot be sized or mapped.
bool MonitorShmHost::takeFile (int descriptor)
{
    if (descriptor < 0)
        return false;

    const bool usable = isUsableRegionFile (descriptor);
    const bool won = usable && link::lockExclusively (descriptor);
    MonitorShmHeader* mapped = usable && (! won || sizeRegionFile (descriptor)) ? mapRegion (descriptor) : nullptr;
    if (mapped == nullptr)
    {
        ::close (descriptor);
        return false;
    }

    release();
    fd = descriptor;
    mapping = mapped;
    forgetCompanion();
    if (won)
        serve();
    else
        standby.store (true, std::memory_order_release);
    return true;
}

// The claim, with the lock held and the file sized.
void MonitorShmHost::serve()
{
    locked = true;
    struct stat info {};
    backedAtClaim = ::fstat (fd, &info) == 0 && link::fullyBacked (info);
    initHeader();
    admitAudio();
    touchHeartbeat();
}

// The one place `active` is set: the region is whole, the lock is held.
void MonitorShmHost::admitAudio()
{
    heldOff = false;
    standby.store (false, std::memory_order_release);
    active.store (true, std::memory_order_release);
}

// Clears `active` (once per hold-off) and looks, never waiting, whether every
// audio call that entered before that has left: true from then on, until
// `admitAudio`. Calls entering later find `active` clear and touch nothing, so
// however busy the audio thread, the one call under way at the clear is all a
// pending repair waits for.
bool MonitorShmHost::audioHasLeft()
{
    if (! heldOff)
    {
        active.store (false, link::visitOrder);
        entriesAtHoldOff = audioEntries.load (link::visitOrder);
        heldOff = true;
    }
    return audioExits.load (std::memory_order_acquire) >= entriesAtHoldOff;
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

// The release: `hostLive` cleared where this link held the lock (and the
// store cannot fault), the mapping and the file given back. The audio calls
// must be out already (`audioHasLeft`, or the owner's guarantee).
void MonitorShmHost::release()
{
    active.store (false, link::visitOrder);
    heldOff = false;
    if (locked)
        clearHostLiveSafely();

    unmapRegion (mapping);
    mapping = nullptr;

    // The lock is given back explicitly: `close` frees it only with the last
    // reference to the open file, and the kernel may drop the unmapped
    // region's reference a moment later, so another instance's next try
    // could still be refused.
    if (fd >= 0)
    {
        ::flock (fd, LOCK_UN);
        ::close (fd);
    }

    fd = -1;
    locked = false;
    standby.store (false, std::memory_order_release);
}

bool MonitorShmHost::tryTakeOver()
{
    if (active.load (std::memory_order_relaxed))
        return true;
    if (! standby.load (std::memory_order_relaxed) || fd < 0 || mapping == nullptr)
        return false;
    if (! link::lockExclusively (fd))
        return false;

    // Checked with the lock held: a file the path names instead is the one
    // to serve. This tick's `keepRegion` has just tried to take it and could
    // not, or it would be open now, so neither file can be served: waiting,
    // as after a failed sizing, rather than 'in use' with no lock held. The
    // next tick's open takes the path's file as soon as it can.
    if (nextRepair() == Repair::follow)
    {
        locked = true; // for the release to clear a dead holder's `hostLive`
        release();
        return false;
    }

    locked = true;
    if (! sizeRegionFile (fd))
    {
        release(); // waiting for a usable file
        return false;
    }
    serve();
    return true;
}

void MonitorShmHost::keepRegion()
{
    if (! wanted)
        return;
    if (fd < 0)
    {
        takeFile (openRegionFile (defaultPath(), true));
        return;
    }

    watchCompanion();
    const Repair repair = nextRepair();
    if (repair == Repair::none || repair == Repair::mend)
    {
        if (repair == Repair::mend)
            mendHeader();
        if (locked && ! active.load (std::memory_order_relaxed))
            admitAudio(); // a pending repair that is no longer needed
        return;
    }

    const bool served = locked;
    if (served && ! audioHasLeft())
        return; // repair pending: the next tick looks again

    Repair left = repair;
    if (repair == Repair::follow)
    {
        if (takeFile (openRegionFile (defaultPath(), false)) || ! served)
            return;
        left = judgeServedFile(); // the path's file cannot be taken: ours stays
    }

    if (left == Repair::reclaim)
    {
        // One sizing a tick: after a failed follow, the retry is the next tick's.
        if (repair != Repair::follow && sizeRegionFile (fd))
            serve();
        else
            release(); // waiting for a usable file
        return;
    }
    if (left == Repair::mend)
        mendHeader();
    admitAudio();
}

void MonitorShmHost::touchHeartbeat()
{
    AudioVisit visit (*this);
    if (visit.entered)
        stampHeartbeat();
}

void MonitorShmHost::stampHeartbeat()
{
    mapping->flags.fetch_or (hostLive, link::flagOrder);
    mapping->hostHeartbeatNs.store (nowNs(), std::memory_order_relaxed);
}

void MonitorShmHost::setHostConfig (std::uint32_t sampleRate, std::uint32_t blockSize, std::uint32_t channelCount)
{
    AudioVisit visit (*this);
    if (! visit.entered)
        return;

    constexpr auto relaxed = std::memory_order_relaxed;
    mapping->hostSampleRate.store (sampleRate, relaxed);
    mapping->hostBlockSize.store (blockSize, relaxed);

    // Frames already buffered were written with the old stride: drop them.
    if (channelCount >= 1 && channelCount <= maxChannels && channelCount != mapping->channels.load (relaxed))
    {
        mapping->channels.store (channelCount, relaxed);
        mapping->readPos.store (mapping->writePos.load (std::memory_order_acquire), std::memory_order_release);
    }

    stampHeartbeat();
}

void MonitorShmHost::pullPlanar (float* const* outputs, int numChannels, int numFrames)
{
    if (outputs == nullptr || numFrames <= 0 || numChannels <= 0)
        return;
    AudioVisit visit (*this);
    if (! visit.entered)
        return;

    constexpr auto relaxed = std::memory_order_relaxed;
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

    stampHeartbeat();
}

// A standby instance never sized the file, and whoever holds the lock may
// shrink it at any moment, as may any process of this user while we serve: a
// load through the mapping past the end is a SIGBUS, and a length check
// before the load leaves a window. So header words are read with pread,
// which returns short instead of faulting.
template <typename T>
T MonitorShmHost::headerWord (const std::atomic<T>& field) const
{
    if (mapping == nullptr)
        return 0;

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
