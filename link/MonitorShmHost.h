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
// Threads. One message thread and one audio thread may use a link at once:
//  - message thread: construction, `open`, `keepRegion`, `tryTakeOver`,
//    `close`, destruction and the status reads;
//  - audio thread: `setHostConfig`, `pullPlanar` (the preparation step also
//    calls `setHostConfig`, on whichever thread the host prepares on);
//  - either thread: `touchHeartbeat`, `isActive`, `isStandby`;
//  - the message thread, or any thread while no tick can run: `header`, `samples`.
// `open`, `close` and destruction must not overlap an audio call. A tick may:
// it never waits for one, and defers what needs the audio out to a later tick.
// The audio thread's methods allocate nothing, take no lock and make no
// system call but the clock read. Nothing is logged and nothing throws but a
// failed allocation.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "RegionFormat.h"

namespace kestrune
{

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
    // it 0600 if missing), checks, locks, sizes and maps the file at the path.
    // True when mapped: serving if the lock was won (region re-initialised),
    // standing by if not. False: waiting for a usable file, retried by every
    // `keepRegion`.
    bool open();

    // Message thread, the owner's timer, first at every tick. Puts the link
    // back on a usable region after whatever other processes did to the file
    // or the path (STATES.md). Never waits for the audio thread.
    void keepRegion();

    // Message thread, the owner's timer, after `keepRegion`. True when serving
    // on return. Standing by: tries the lock once; if won, sizes and claims
    // the region. A sizing that fails, or a path that names a file to follow
    // instead (one `keepRegion` could not take), leaves the link waiting for
    // a usable file.
    bool tryTakeOver();

    // Either thread; real-time safe. Serving: sets `hostLive` and stamps
    // `hostHeartbeatNs`. Otherwise nothing.
    void touchHeartbeat();

    // Audio thread (and the preparation step); real-time safe. Serving:
    // publishes rate and block size; a channel count in 1 to `maxChannels`
    // that differs from the header's becomes the stride and drops the buffered
    // frames; ends with a heartbeat. Otherwise nothing.
    void setHostConfig (std::uint32_t sampleRate, std::uint32_t blockSize, std::uint32_t channelCount);

    // Audio thread; real-time safe. `outputs` holds `numChannels` pointers
    // (null ones skipped), each of at least `numFrames` samples. Serving:
    // copies up to `numFrames` buffered frames by the reading rule, counts the
    // rest as underruns (left as the caller prepared them) and stamps the
    // heartbeat. Nothing at all when not serving, on a null or non-positive
    // argument, or with `channels` or `capacityFrames` 0.
    void pullPlanar (float* const* outputs, int numChannels, int numFrames);

    // Message thread. Lets go of the region (clearing `hostLive` where it
    // served); the link is closed until the next `open`.
    void close();

    // Message thread. Header reads by pread, the same whether serving or
    // standing by; false or 0 when nothing is mapped or the file is shorter
    // than the region.
    bool appIsLive() const;
    std::uint32_t hostSampleRate() const;
    int negotiatedChannels() const;
    std::uint32_t underruns() const;

    // Either thread. Acquire loads: a thread that sees `active` sees the
    // re-initialised header. Never both true.
    bool isActive() const { return active.load (std::memory_order_acquire); }
    bool isStandby() const { return standby.load (std::memory_order_acquire); }

    // The message thread, or any thread while no tick runs. The mapped header
    // and the first ring sample, or null. A load through them faults while the
    // file is shorter than the region: the status reads are the guarded way.
    MonitorShmHeader* header() const { return mapping; }
    float* samples() const;

private:
    class AudioVisit;
    enum class Repair { none, mend, reclaim, follow };

    bool takeFile (int descriptor);
    void serve();
    void admitAudio();
    bool audioHasLeft();
    void initHeader();
    void release();
    Repair nextRepair() const;
    Repair judgeServedFile() const;
    bool pathIsWorthFollowing() const;
    void watchCompanion();
    void forgetCompanion();
    bool openFileHoldsLink() const;
    void mendHeader();
    bool clearHostLiveSafely();
    void stampHeartbeat();
    template <typename T> T headerWord (const std::atomic<T>& field) const;

    int fd = -1;
    MonitorShmHeader* mapping = nullptr;
    // Set only by `admitAudio`: the audio calls may use the mapping.
    std::atomic<bool> active { false };
    std::atomic<bool> standby { false };
    // Audio calls begun and ended. One audio thread at a time, and the
    // message thread's own calls never overlap its tick, so once the exits
    // reach the entries counted at a hold-off every call that may have seen
    // `active` set has left.
    std::atomic<std::uint64_t> audioEntries { 0 }, audioExits { 0 };
    // Message thread: `active` cleared by `audioHasLeft`, and the entries then.
    bool heldOff = false;
    std::uint64_t entriesAtHoldOff = 0;
    // This link holds the region's lock: serving, or a repair pending.
    bool locked = false;
    // `open` was called and `close` was not: a link without a file waits for one.
    bool wanted = false;
    // Whether the file showed all its storage right after the last claim sized it.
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
