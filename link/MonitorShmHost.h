#pragma once
// The plug-in's end of the monitor link: the object that claims, serves or
// watches the shared-memory region the companion application writes into.
// The region itself (constants, header, ring, clock, liveness rule, file
// checks, sizing, mapping) is in RegionFormat.h, which comes with this header.
// Plain C++ and POSIX only; nothing here may depend on JUCE.
//
// The link's states, the events that move it and what each writes and shows
// are in one table, STATES.md beside this file; the code follows its rows
// (the tick's judging and repairs are in RegionRepair.cpp).
//
// Threads. One message thread, and any number of threads making audio calls:
//  - message thread: construction, `open`, `tick` (or its steps `keepRegion`,
//    `tryTakeOver`), `close`, destruction and the status reads;
//  - audio calls, from any thread, several at once: `setHostConfig`,
//    `pullPlanar` (the audio thread, and the preparation step on whichever
//    thread the host prepares on), `touchHeartbeat`;
//  - any thread: `isActive`, `isStandby`, `state`;
//  - the message thread, or any thread while no tick can run: `header`, `samples`.
// `open`, `close` and destruction must not overlap an audio call. A tick may:
// it never waits for one, and defers what needs the audio out to a later tick.
// The audio calls allocate nothing, take no lock and make no system call but
// the clock read. Nothing is logged and nothing throws but a failed allocation.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "PlanarCopy.h"
#include "RegionFormat.h"

namespace kestrune
{

// The link's one state, as STATES.md names them.
enum class LinkState : std::uint8_t
{
    closed, // no file, none wanted: new, or after `close`
    seeking, // no file; every tick tries `open`'s steps again
    serving, // file mapped, lock held, audio calls admitted
    repairPending, // file mapped, lock held, audio calls turned away
    standingBy, // file mapped, no lock, writes nothing
    takingOver // file mapped, lock just won by `tryTakeOver`, audio calls turned away
};

class MonitorShmHost
{
public:
    // Message thread. A new link is closed.
    MonitorShmHost() = default;
    // Message thread. As `close`.
    ~MonitorShmHost();
    MonitorShmHost (const MonitorShmHost&) = delete;
    MonitorShmHost& operator= (const MonitorShmHost&) = delete;

    // Any thread but the audio thread (it allocates): /tmp/kestrune-monitor-<euid>.shm.
    static std::string defaultPath();

    // Message thread. Lets go of whatever the link held, then opens (creating
    // it 0600 if missing, unless a file-size limit below the region forbids
    // sizing it), checks, locks, sizes and maps the file at the path.
    // True when mapped: serving if the lock was won (region re-initialised),
    // standing by if not. False: seeking a usable file, retried by every
    // `keepRegion`.
    bool open();

    // Message thread, the owner's 8 Hz timer: `keepRegion`, then `tryTakeOver`
    // while standing by, then `touchHeartbeat` while serving (STATES.md).
    void tick();

    // Message thread, `tick`'s first step. Puts the link
    // back on a usable region after whatever other processes did to the file
    // or the path (STATES.md). Never waits for the audio thread.
    void keepRegion();

    // Message thread, `tick`'s second step. True when serving
    // on return. Standing by: tries the lock once; if won, sizes and claims
    // the region. A sizing that fails, or a path that names a file to follow
    // instead (one `keepRegion` could not take), leaves the link seeking a
    // usable file.
    bool tryTakeOver();

    // Any thread; real-time safe. Serving: sets `hostLive` and stamps
    // `hostHeartbeatNs`. Otherwise nothing.
    void touchHeartbeat();

    // Any thread (the audio thread, and the preparation step); real-time safe. Serving:
    // publishes rate and block size; a channel count in 1 to `maxChannels`
    // that differs from the header's becomes the stride and drops the buffered
    // frames; ends with a heartbeat. Otherwise nothing.
    void setHostConfig (std::uint32_t sampleRate, std::uint32_t blockSize, std::uint32_t channelCount);

    // Any thread (the audio thread); real-time safe. `outputs` holds `numChannels` pointers
    // (null ones skipped), each of at least `numFrames` samples. Serving:
    // copies up to `numFrames` buffered frames by the reading rule, counts the
    // rest as underruns (left as the caller prepared them) and stamps the
    // heartbeat. Nothing at all when not serving, on a null or non-positive
    // argument, or with `channels` or `capacityFrames` 0.
    void pullPlanar (float* const* outputs, int numChannels, int numFrames);

    // The same pull through one tier's copy (planarCopyOf), so that the
    // benchmark and the tests run every tier the processor has; the audio
    // path takes the one above.
    void pullPlanar (float* const* outputs, int numChannels, int numFrames, PlanarCopy copy);

    // Message thread. Lets go of the region (clearing `hostLive` where it
    // served); the link is closed until the next `open`.
    void close();

    // Message thread. Header reads by pread, the same whether serving or
    // standing by; false or 0 when the state holds no file or the file is
    // shorter than the region.
    bool appIsLive() const;
    std::uint32_t hostSampleRate() const;
    int negotiatedChannels() const;
    std::uint32_t underruns() const;

    // Any thread. Acquire loads: a thread that sees `serving` sees the
    // re-initialised header.
    LinkState state() const { return current.load (std::memory_order_acquire); }
    bool isActive() const { return state() == LinkState::serving; }
    bool isStandby() const { return state() == LinkState::standingBy; }

    // The message thread, or any thread while no tick runs. The mapped header
    // and the first ring sample, or null. A load through them faults while the
    // file is shorter than the region: the status reads are the guarded way.
    MonitorShmHeader* header() const { return mapping; }
    float* samples() const;

private:
    class AudioVisit;
    enum class Repair
    {
        none,
        mend,
        reclaim,
        follow
    };

    void moveTo (LinkState next);
    void keepServing();
    Repair judgeTick();
    bool holdOff();
    void carryOut (Repair repair);
    void reclaim();
    void followPath();
    bool takeFile (int descriptor);
    void serve();
    void admitAudio();
    void holdAudioOff();
    bool audioHasLeft() const;
    bool holdsLock() const;
    bool holdsFile() const;
    void initHeader();
    void release (LinkState next);
    void letGoOfFile (bool clearHostLive);
    Repair nextRepair() const;
    Repair judgeServedFile() const;
    bool pathIsWorthFollowing() const;
    void watchCompanion();
    void forgetCompanion();
    bool openFileHoldsLink() const;
    void mendHeader();
    bool clearHostLiveSafely();
    void stampHeartbeat();
    template <typename T>
    T statusWord (std::size_t offset) const;

    // Written by the message thread only, by `moveTo`. `serving` is stored
    // last, after the file and the mapping: a call that sees it may use them.
    std::atomic<LinkState> current { LinkState::closed };
    int fd = -1;
    MonitorShmHeader* mapping = nullptr;
    // Audio calls under way, counted in the slot of the epoch's parity they
    // entered under. A hold-off turns the epoch over and waits, tick by tick,
    // for the slot it left to empty: every call that may still use the
    // mapping is counted there, whatever thread made it.
    std::atomic<std::uint64_t> audioEpoch { 0 };
    std::atomic<std::uint32_t> audioInside[2] { { 0 }, { 0 } };
    // Message thread: the slot the pending repair waits on.
    std::size_t drainingSlot = 0;
    // Whether the last claim's zero-fill left the region without holes.
    bool backedAtClaim = false;
    // Message thread: the open file's companion heartbeat and `writePos` as
    // the last tick read them, and when (monotonic) they were last seen to move.
    struct CompanionSeen
    {
        bool known = false;
        std::uint64_t stamp = 0, writePos = 0, movedAtNs = 0;
    } companionSeen;
};

} // namespace kestrune
