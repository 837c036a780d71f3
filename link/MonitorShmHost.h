#pragma once
// The plug-in's end of the monitor link: the object that claims, serves or
// watches the shared-memory region the companion application writes into.
// The region itself (constants, header, ring, clock, liveness rule, file
// checks, sizing, mapping) is in RegionFormat.h, which comes with this header.
// Plain C++ and POSIX only; nothing here may depend on JUCE.
//
// States. A link is closed (no file, no mapping), active (this instance holds
// the region's exclusive lock and serves it) or standing by (the region is
// mapped, another instance holds the lock). `open` picks one; `tryTakeOver`
// turns standing by into active; the release (`close`, the destructor, the
// start of `open`) ends either. `keepRegion` may run the release and `open`
// again, claim the region again, or stand an active link by.
//
// Threads. One message thread and one audio thread may use a link at the same
// time, each through the methods marked for it below:
//  - message thread: construction, `open`, `keepRegion`, `tryTakeOver`,
//    `close`, destruction, and the status reads `appIsLive`, `hostSampleRate`,
//    `negotiatedChannels` and `underruns`;
//  - audio thread: `setHostConfig` and `pullPlanar` (the processor's
//    preparation step also calls `setHostConfig`, on whichever thread the
//    host prepares on);
//  - either thread: `touchHeartbeat`, `isActive`, `isStandby`;
//  - the message thread, or any thread while no tick can run: `header`,
//    `samples` (a tick may map the region anew).
// `defaultPath` uses no link; it allocates, so not on the audio thread.
// `open`, `close` and destruction must not overlap a running `setHostConfig`
// or `pullPlanar`: they unmap the region those read. `keepRegion` may run
// beside them: before it unmaps or rewrites the region it clears `active` and
// waits until no audio call is inside the link (each counts itself in before
// it looks at `active`). Any other use is invalid.
// The audio thread's methods allocate nothing, take no lock and make no
// system call but the clock read.
//
// Nothing is logged and nothing throws but a failed allocation: results are
// the `bool`s below and the two flags, and a method the link's state does not
// allow returns at once.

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
    // Message thread. The release: clears `hostLive` in the header when
    // active, unmaps the region and closes the file, which frees the lock.
    ~MonitorShmHost();
    MonitorShmHost (const MonitorShmHost&) = delete;
    MonitorShmHost& operator= (const MonitorShmHost&) = delete;

    // Any thread but the audio thread (it allocates). The region's path for
    // this effective user, /tmp/kestrune-monitor-<euid>.shm.
    static std::string defaultPath();

    // Message thread, once per owner. Releases whatever the link held, then
    // opens (creating it with mode 0600 if missing) and maps the region.
    // Returns true when the region is mapped: active if the lock was won (the
    // region is then zero-filled, re-initialised and stamped), standing by if
    // it was refused (nothing is written). Returns false, link closed, when the
    // file cannot be opened, is not this user's single-link regular file, or
    // cannot be sized or mapped.
    bool open();

    // Message thread (the owner's timer), first at every tick, before anything
    // else touches the mapping. Other processes may delete, replace, shorten
    // or wipe the file; this puts the link back on the region the path names.
    //  - Closed: nothing.
    //  - The path names another file or none (looked at without following a
    //    symbolic link): the release, then `open` (serving the file at the
    //    path if its lock is free, standing by if not, closed if it fails).
    //  - Active, and the file is shorter than the region, has lost storage
    //    the claim gave it (shortened and grown again), or its header lost
    //    the claim's `magic`, `version` or `capacityFrames`: the claim again
    //    (sizing, `initHeader`, heartbeat). If the sizing fails, the lock is
    //    given back and the link stands by; `tryTakeOver` tries again.
    //  - Otherwise nothing.
    // Should an audio call not leave the link within a generous wait, nothing
    // is changed and the next tick tries again.
    void keepRegion();

    // Message thread (the owner's timer). Returns true when the link is active
    // on return. Active: true, nothing else happens. Closed: false (a closed
    // link is never reopened here). Standing by: tries the lock once without
    // waiting; if won, and the path still names the mapped file, sizes the
    // file (its blocks allocated), re-initialises the region on the existing
    // mapping (discarding whatever the companion had buffered) and becomes
    // active; if refused, the path names another file (`keepRegion` opens
    // that one) or the sizing fails, the lock is given back and the link stays
    // standing by and returns false.
    bool tryTakeOver();

    // Either thread; real-time safe. Active: sets `hostLive` and stamps
    // `hostHeartbeatNs` with the clock. Closed or standing by: nothing.
    void touchHeartbeat();

    // Audio thread (and the preparation step); real-time safe. Active:
    // publishes the sample rate and block size; a channel count in 1 to
    // `maxChannels` that differs from the header's becomes the frame stride
    // and drops every buffered frame (`readPos` jumps to `writePos`); any
    // other count is ignored. Ends with a heartbeat. Closed or standing by:
    // nothing.
    void setHostConfig (std::uint32_t sampleRate, std::uint32_t blockSize, std::uint32_t channelCount);

    // Audio thread; real-time safe. `outputs` holds `numChannels` pointers
    // (null ones are skipped), each to at least `numFrames` samples. Active:
    // copies up to `numFrames` buffered frames bit for bit into the first
    // output frames (outputs beyond the ring's stride get 0.0), leaves the
    // rest of each output as the caller prepared it, counts those frames as
    // underruns, advances `readPos` and stamps the heartbeat. A writer more
    // than a ring ahead costs one whole block of underruns and `readPos`
    // jumps to `writePos`. Nothing at all happens (no output written, no
    // count, no heartbeat) when closed or standing by, when `outputs` is null,
    // a count is not positive, or the header's `channels` or
    // `capacityFrames` is 0.
    void pullPlanar (float* const* outputs, int numChannels, int numFrames);

    // Message thread. The release, as the destructor; the link is closed
    // afterwards and stays so until `open`.
    void close();

    // Message thread. Whether the companion application is live: `appLive`
    // set and its heartbeat younger than `appLiveWindowNs`. Answers the same
    // whether active or standing by; false when closed, and false while the
    // file is shorter than the region.
    bool appIsLive() const;

    // Message thread. The header's `hostSampleRate`, `channels` and
    // `underrunCount`: what the serving instance published, whether this one
    // serves or stands by. 0 when closed, and 0 while the file is shorter
    // than the region.
    std::uint32_t hostSampleRate() const;
    int negotiatedChannels() const;
    std::uint32_t underruns() const;

    // Either thread. Acquire loads: a thread that sees the link active sees
    // the re-initialised header. Both false when closed; never both true.
    bool isActive() const { return active.load (std::memory_order_acquire); }
    bool isStandby() const { return standby.load (std::memory_order_acquire); }

    // The message thread, or any thread while no tick runs (`keepRegion` may
    // map the region anew). The mapped header and the first ring sample, or
    // null when closed. A load through them faults while the file is shorter than the
    // region, which the lock holder, or any process of this user, may make it
    // at any moment: the status reads above are the guarded way.
    MonitorShmHeader* header() const { return mapping; }
    float* samples() const;

private:
    class AudioVisit;

    void initHeader();
    void serve();
    void release();
    void letGo (bool served);
    bool holdOffAudio();
    bool pathNamesOpenFile() const;
    bool regionIsIntact() const;
    void stampHeartbeat();
    template <typename T> T headerWord (const std::atomic<T>& field) const;

    int fd = -1;
    MonitorShmHeader* mapping = nullptr;
    std::atomic<bool> active { false };
    std::atomic<bool> standby { false };
    // Audio calls under way that may have seen `active` set (see `holdOffAudio`).
    std::atomic<int> audioInside { 0 };
    // Whether the file showed all its storage right after the last claim sized it.
    bool backedAtClaim = false;
};

} // namespace kestrune
