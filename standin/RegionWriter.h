#pragma once
// The companion application's side of the region, as the plug-in requires it:
// frames appended with the published stride and slot count, `writePos`
// release-stored after the samples, never more than a ring ahead of `readPos`,
// `appLive` set by atomic OR and the heartbeat stamped well inside two seconds.

#include <cstdint>
#include <string>

#include "RegionFormat.h"

namespace kestrune::companion
{

class RegionWriter
{
public:
    RegionWriter() = default;
    ~RegionWriter();
    RegionWriter (const RegionWriter&) = delete;
    RegionWriter& operator= (const RegionWriter&) = delete;

    // Opens and maps the region. When no file exists it creates one at full
    // length with its storage allocated, in a single step that never replaces
    // a file, so no reader ever maps a short or sparse file. Refuses anything
    // but this user's single-link regular file of full length.
    bool open (const std::string& path = regionFilePath(), bool createIfMissing = true);
    // Writes through a mapping someone else owns (tests in one process, where
    // a race detector must see both sides at the same addresses).
    void attach (MonitorShmHeader* mapped);
    void close();
    // Closes leaving appLive as it is, as an application that dies or knows
    // nothing of the rule to clear it does: for tests of the plug-in's side.
    void abandon();
    bool isOpen() const { return mapping != nullptr; }

    // When the path opened names another file than the mapped one (device or
    // inode changed) and that file passes `open`'s checks, maps it in place of
    // the old one, clears appLive in the old one and returns true; otherwise
    // keeps the old one. When the path names nothing, creates the file as
    // `open` does and moves to it. The plug-in
    // serving the new file claims it, and the writer answers that claim as any
    // other. Not for a writer made by `attach`.
    bool reopenIfReplaced();

    // appLive by atomic OR, then the heartbeat. Call at least every second.
    void stamp();
    // Only the heartbeat: for tests that want appLive as it is.
    void stampHeartbeatOnly();

    // True once after a plug-in instance claimed the region since the last
    // call (writePos is not what we stored, or the zero-fill cleared appLive
    // and our heartbeat): the writer starts again from the claim's writePos.
    bool claimNoticed();
    // A plug-in serves the region now: hostLive set and its heartbeat fresh.
    bool served() const;

    std::uint32_t stride() const; // min(channels, 16); 0 while unusable
    std::uint32_t slots() const; // min(capacityFrames, 8192)
    std::uint32_t hostSampleRate() const;
    std::uint64_t buffered() const; // writePos - readPos, or 0
    std::uint64_t freeFrames() const; // how many frames may be appended now
    std::uint64_t appendPosition() const; // the ring position the next append writes

    // Appends up to `frames` interleaved frames of `frameStride` samples each,
    // as far as free space allows. A stride that differs from the published one,
    // before or during the copy, appends nothing (the caller must re-render).
    // Sets appLive again when a claim's store of `flags` erased it. Returns
    // the frames written.
    std::uint64_t append (const float* interleaved, std::uint64_t frames, std::uint32_t frameStride);

    MonitorShmHeader* header() const { return mapping; }

private:
    bool adopt (int descriptor);
    void leave();

    std::string openedPath;
    int fd = -1;
    MonitorShmHeader* mapping = nullptr;
    std::uint64_t lastWritePos = 0;
    std::uint64_t lastStamp = 0;
    bool sawAppLive = false;
};

} // namespace kestrune::companion
