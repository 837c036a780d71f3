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

// An audio call inside the link: counted in the slot of the epoch it found
// before it looks at the state, out again when it returns. A call that found
// the epoch turned over meanwhile stays out: the hold-off that turned it may
// no longer be waiting on that slot. It may touch the mapping only if `entered`.
class MonitorShmHost::AudioVisit
{
public:
    explicit AudioVisit (MonitorShmHost& link)
    {
        const auto epoch = link.audioEpoch.load (link::visitOrder);
        slot = &link.audioInside[epoch & 1u];
        slot->fetch_add (1, link::visitOrder);
        entered = link.audioEpoch.load (link::visitOrder) == epoch
                  && link.current.load (link::visitOrder) == LinkState::serving;
    }
    // Release: the call's use of the mapping comes before the tick sees it out.
    ~AudioVisit() { slot->fetch_sub (1, std::memory_order_release); }
    AudioVisit (const AudioVisit&) = delete;
    AudioVisit& operator= (const AudioVisit&) = delete;

    bool entered = false;

private:
    std::atomic<std::uint32_t>* slot;
};

namespace
{
// The path's file for `open`'s steps, created when missing, unless a
// file-size limit below the region forbids sizing it: an empty file nobody
// can size would take the path from the companion, which makes the region
// whole and moves it there only if nothing is at the path.
int openPathToClaim() { return openRegionFile (regionFilePath(), ! link::sizeLimitBelowRegion()); }
}

MonitorShmHost::~MonitorShmHost() { release (LinkState::closed); }

std::string MonitorShmHost::defaultPath() { return regionFilePath(); }

// Rows 1 to 3 and 27.
bool MonitorShmHost::open()
{
    release (LinkState::seeking);
    return takeFile (openPathToClaim());
}

// Row 26.
void MonitorShmHost::close() { release (LinkState::closed); }

bool MonitorShmHost::holdsLock() const
{
    const auto now = current.load (std::memory_order_relaxed);
    return now == LinkState::serving || now == LinkState::repairPending;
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

    release (LinkState::seeking);
    fd = descriptor;
    mapping = mapped;
    forgetCompanion();
    if (won)
        serve();
    else
        current.store (LinkState::standingBy, std::memory_order_release);
    return true;
}

// The claim, with the lock held and the file sized. Its zero-fill has
// written every page of the region: only from then on is a hole one that a
// store could fault in.
void MonitorShmHost::serve()
{
    initHeader();
    backedAtClaim = link::writtenWithoutHoles (fd, link::extentOf (fd));
    admitAudio();
    touchHeartbeat();
}

// The one place `serving` is stored: the region is whole, the lock is held,
// and no call admitted before is still inside.
void MonitorShmHost::admitAudio() { current.store (LinkState::serving, std::memory_order_release); }

// Serving to repair pending (row 16): calls entering from here on are turned
// away, and those that may have been admitted are all in the slot left behind.
void MonitorShmHost::holdAudioOff()
{
    current.store (LinkState::repairPending, link::visitOrder);
    drainingSlot = (std::size_t) (audioEpoch.fetch_add (1, link::visitOrder) & 1u);
}

// Never waits: a pending repair looks again at the next tick. However busy
// the audio threads, calls begun after the hold-off count in the other slot,
// so the calls under way at the hold-off are all it waits for.
bool MonitorShmHost::audioHasLeft() const { return audioInside[drainingSlot].load (std::memory_order_acquire) == 0; }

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

// The release, into `next` (closed or seeking): `hostLive` cleared where this
// link held the lock (and the store cannot fault), the mapping and the file
// given back. The audio calls must be out already (`audioHasLeft`, or the
// owner's guarantee).
void MonitorShmHost::release (LinkState next)
{
    const bool locked = holdsLock();
    current.store (next, link::visitOrder);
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
}

// Rows 22 to 25; serving already: true; any other state: false.
bool MonitorShmHost::tryTakeOver()
{
    switch (current.load (std::memory_order_relaxed))
    {
        case LinkState::serving: return true;
        case LinkState::closed:
        case LinkState::seeking:
        case LinkState::repairPending: return false;
        case LinkState::standingBy: break;
    }

    if (! link::lockExclusively (fd))
        return false; // row 25

    // Checked with the lock held: a file the path names instead is the one
    // to serve. This tick's `keepRegion` has just tried to take it and could
    // not, or it would be open now, so neither file can be served: waiting,
    // as after a failed sizing, rather than 'in use' with no lock held. The
    // next tick's open takes the path's file as soon as it can.
    if (nextRepair() == Repair::follow)
    {
        clearHostLiveSafely(); // the lock is ours: a dead holder's flag goes
        release (LinkState::seeking); // row 24
        return false;
    }

    if (! sizeRegionFile (fd))
    {
        clearHostLiveSafely(); // the lock is ours: a dead holder's flag goes
        release (LinkState::seeking); // row 23
        return false;
    }
    serve(); // row 22
    return true;
}

// The tick's first step: the rows that start from a state and "tick".
void MonitorShmHost::keepRegion()
{
    switch (current.load (std::memory_order_relaxed))
    {
        case LinkState::closed: return; // row 4
        case LinkState::seeking: takeFile (openPathToClaim()); return; // rows 5 to 7
        case LinkState::standingBy:
            // Row 21 when the path names a file to follow (standing by as
            // before if it cannot be taken); row 20 otherwise.
            watchCompanion();
            if (nextRepair() == Repair::follow)
                takeFile (openRegionFile (defaultPath(), false));
            return;
        case LinkState::serving:
        case LinkState::repairPending: keepServing(); return;
    }
}

// Rows 8 to 19.
void MonitorShmHost::keepServing()
{
    const bool pending = current.load (std::memory_order_relaxed) == LinkState::repairPending;
    watchCompanion();
    const Repair repair = nextRepair();
    if ((repair == Repair::none || repair == Repair::mend) && ! pending)
    {
        if (repair == Repair::mend)
            mendHeader(); // row 9
        return; // rows 8, 12, 15
    }

    if (! pending)
        holdAudioOff(); // row 16 begins
    if (! audioHasLeft())
    {
        if (repair == Repair::mend)
            mendHeader();
        return; // rows 16, 18
    }

    switch (repair)
    {
        case Repair::none: admitAudio(); return; // row 19
        case Repair::mend:
            mendHeader();
            admitAudio();
            return; // row 19, as row 9
        case Repair::follow: followPath(); return; // rows 13, 14, or 17 as those
        case Repair::reclaim: break;
    }

    // Rows 10 and 11, or 17 as those.
    if (sizeRegionFile (fd))
        serve();
    else
        release (LinkState::seeking);
}

// Rows 13 and 14, with the audio out: the path's file in place of ours, or,
// when it cannot be taken, ours judged again without a second sizing.
void MonitorShmHost::followPath()
{
    if (takeFile (openRegionFile (defaultPath(), false)))
        return; // row 13

    switch (judgeServedFile())
    {
        case Repair::reclaim: release (LinkState::seeking); return; // row 14, shortened or holed too
        case Repair::mend: mendHeader(); break;
        case Repair::none:
        case Repair::follow: break;
    }
    admitAudio(); // row 14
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

    if (! link::extentOf (fd).covers (regionBytes))
        return 0;
    const auto offset =
        reinterpret_cast<const std::uint8_t*> (&field) - reinterpret_cast<const std::uint8_t*> (mapping);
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

int MonitorShmHost::negotiatedChannels() const { return mapping == nullptr ? 0 : (int) headerWord (mapping->channels); }

std::uint32_t MonitorShmHost::underruns() const { return mapping == nullptr ? 0 : headerWord (mapping->underrunCount); }

float* MonitorShmHost::samples() const { return mapping == nullptr ? nullptr : ringOf (mapping); }

} // namespace kestrune
