#include "MonitorShmHost.h"
#include "LinkInternals.h"
#include "LinkMoves.h"
#include "PlanarCopy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The one setter of the state. Sequentially consistent, as the audio calls'
// look at it (`visitOrder`); a store of `serving` comes after the file, the
// mapping and the claim it admits calls to. A row that keeps the state
// stores nothing.
void MonitorShmHost::moveTo (LinkState next)
{
    const auto from = current.load (std::memory_order_relaxed);
    if (next == from)
        return;
    if (link::movesChecked && ! link::isAllowedMove (from, next))
    {
        std::fprintf (stderr, "link: a move from state %d to state %d that no row of STATES.md makes\n", (int) from,
                      (int) next);
        std::abort();
    }
    current.store (next, link::visitOrder);
}

// Rows 1 to 3 and 27.
bool MonitorShmHost::open()
{
    release (LinkState::closed);
    if (takeFile (openPathToClaim()))
        return true; // rows 1, 2
    moveTo (LinkState::seeking); // row 3
    return false;
}

// Row 26.
void MonitorShmHost::close() { release (LinkState::closed); }

// Rows 22 to 24 name the moment a standing-by link has won the lock:
// `takingOver`, so the lock is held in exactly these states.
bool MonitorShmHost::holdsLock() const
{
    const auto now = current.load (std::memory_order_relaxed);
    return now == LinkState::serving || now == LinkState::repairPending || now == LinkState::takingOver;
}

bool MonitorShmHost::holdsFile() const
{
    const auto now = current.load (std::memory_order_relaxed);
    return now != LinkState::closed && now != LinkState::seeking;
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

    letGoOfFile (holdsLock());
    fd = descriptor;
    mapping = mapped;
    forgetCompanion();
    if (won)
        serve();
    else
        moveTo (LinkState::standingBy);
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
void MonitorShmHost::admitAudio() { moveTo (LinkState::serving); }

// Serving to repair pending (row 16): calls entering from here on are turned
// away, and those that may have been admitted are all in the slot left behind.
void MonitorShmHost::holdAudioOff()
{
    moveTo (LinkState::repairPending);
    drainingSlot = (std::size_t) (audioEpoch.fetch_add (1, link::visitOrder) & 1u);
}

// Never waits: a pending repair looks again at the next tick. However busy
// the audio threads, calls begun after the hold-off count in the other slot,
// so the calls under way at the hold-off are all it waits for.
bool MonitorShmHost::audioHasLeft() const { return audioInside[drainingSlot].load (link::visitOrder) == 0; }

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

// The release, into `next` (closed or seeking): the state left first, then
// the file given back, `hostLive` cleared where this link held the lock. The
// audio calls must be out already (`audioHasLeft`, or the owner's guarantee).
void MonitorShmHost::release (LinkState next)
{
    const bool locked = holdsLock();
    moveTo (next);
    letGoOfFile (locked);
}

// The one give-back of a file, whatever the state: `hostLive` cleared first
// where the lock was ours (and the store cannot fault), then the mapping,
// the lock and the descriptor.
void MonitorShmHost::letGoOfFile (bool clearHostLive)
{
    if (clearHostLive)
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
        case LinkState::repairPending:
        case LinkState::takingOver: return false;
        case LinkState::standingBy: break;
    }

    if (! link::lockExclusively (fd))
        return false; // row 25
    moveTo (LinkState::takingOver); // rows 22 to 24: the lock is ours from here

    // Checked with the lock held: a file the path names instead is the one
    // to serve. This tick's `keepRegion` has just tried to take it and could
    // not, or it would be open now, so neither file can be served: waiting,
    // as after a failed sizing, rather than 'in use' with no lock held. The
    // next tick's open takes the path's file as soon as it can. The release
    // clears a dead holder's `hostLive`: the lock is ours.
    if (nextRepair() == Repair::follow || ! sizeRegionFile (fd))
    {
        release (LinkState::seeking); // rows 24, 23
        return false;
    }
    serve(); // row 22
    return true;
}

// The owner's tick: the file and the path judged first, then a take-over
// while standing by, then a heartbeat while serving (also in the tick that
// took over).
void MonitorShmHost::tick()
{
    keepRegion();
    if (isStandby())
        tryTakeOver();
    if (isActive())
        touchHeartbeat();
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
        case LinkState::takingOver: return; // only ever inside `tryTakeOver`
    }
}

// Rows 8 to 19, in three steps: judge, hold the audio off where the repair
// needs it out, carry the repair out once it is.
void MonitorShmHost::keepServing()
{
    const Repair repair = judgeTick();
    if (repair == Repair::mend)
        mendHeader(); // row 9, or as row 9 in rows 18 and 19
    const bool needsAudioOut = repair == Repair::reclaim || repair == Repair::follow;
    if (! needsAudioOut && state() == LinkState::serving)
        return; // rows 8, 9, 12, 15
    if (holdOff())
        carryOut (repair);
}

// Rows 8, 9 and 12 to 15: what the file and the path need, by pread and
// fstat only (RegionRepair.cpp).
MonitorShmHost::Repair MonitorShmHost::judgeTick()
{
    watchCompanion();
    return nextRepair();
}

// Row 16 at the first tick that needs the audio out, row 18 at each tick
// after it while a call from before the hold-off is still inside. True once
// the audio is out; never waits.
bool MonitorShmHost::holdOff()
{
    if (state() == LinkState::serving)
        holdAudioOff(); // row 16
    return audioHasLeft(); // false: row 18
}

// Rows 17 and 19, the audio out: the repair as rows 10, 11, 13 and 14 say,
// or serving on when none is needed any more.
void MonitorShmHost::carryOut (Repair repair)
{
    switch (repair)
    {
        case Repair::none:
        case Repair::mend: admitAudio(); return; // row 19
        case Repair::follow: followPath(); return; // rows 13, 14
        case Repair::reclaim: reclaim(); return; // rows 10, 11
    }
}

// Rows 10 and 11: the served file claimed again, or let go when it cannot be sized.
void MonitorShmHost::reclaim()
{
    if (sizeRegionFile (fd))
        serve(); // row 10
    else
        release (LinkState::seeking); // row 11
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
    pullPlanar (outputs, numChannels, numFrames, copyFramesToPlanar);
}

void MonitorShmHost::pullPlanar (float* const* outputs, int numChannels, int numFrames, PlanarCopy copy)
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
        copy (ring + (std::size_t) slot * stride, ring, firstRun, copied, stride, outputs, numChannels);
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
// before the load leaves a window. So the status reads ask the state whether
// a file is held, then read by pread, which returns short instead of faulting.
template <typename T>
T MonitorShmHost::statusWord (std::size_t offset) const
{
    T value {};
    if (! holdsFile() || ! link::extentOf (fd).covers (regionBytes))
        return value;
    readHeaderWord (fd, offset, value);
    return value;
}

bool MonitorShmHost::appIsLive() const
{
    const auto flags = statusWord<std::uint32_t> (offsetof (MonitorShmHeader, flags));
    const auto stamp = statusWord<std::uint64_t> (offsetof (MonitorShmHeader, appHeartbeatNs));
    return companionIsLive (flags, stamp, nowNs());
}

std::uint32_t MonitorShmHost::hostSampleRate() const
{
    return statusWord<std::uint32_t> (offsetof (MonitorShmHeader, hostSampleRate));
}

int MonitorShmHost::negotiatedChannels() const
{
    return (int) statusWord<std::uint32_t> (offsetof (MonitorShmHeader, channels));
}

std::uint32_t MonitorShmHost::underruns() const
{
    return statusWord<std::uint32_t> (offsetof (MonitorShmHeader, underrunCount));
}

float* MonitorShmHost::samples() const { return mapping == nullptr ? nullptr : ringOf (mapping); }

} // namespace kestrune
