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
    // length in a single step, so no reader ever maps a short file. Refuses
    // anything but this user's single-link regular file of full length.
    bool open (const std::string& path = regionFilePath(), bool createIfMissing = true);
    // Writes through a mapping someone else owns (tests in one process, where
    // a race detector must see both sides at the same addresses).
    void attach (MonitorShmHeader* mapped);
    void close();
    bool isOpen() const { return mapping != nullptr; }

    // When the path opened names another file than the mapped one (device or
    // inode changed) and that file passes `open`'s checks, maps it in place of
    // the old one and returns true; otherwise keeps the old one. The plug-in
    // serving the new file claims it, and the writer answers that claim as any
    // other. Not for a writer made by `attach`.
    bool reopenIfReplaced();

    // appLive by atomic OR, then the heartbeat. Call at least every second.
    void stamp();
    // Only the heartbeat: for tests that want appLive as it is.
    void stampHeartbeatOnly();

    // True once after a plug-in instance claimed the region since the last
    // call (appLive cleared, or writePos moved back): the writer starts again.
    bool claimNoticed();

    std::uint32_t stride() const;       // min(channels, 16); 0 while unusable
    std::uint32_t slots() const;        // min(capacityFrames, 8192)
    std::uint32_t hostSampleRate() const;
    std::uint64_t buffered() const;     // writePos - readPos, or 0
    std::uint64_t freeFrames() const;   // how many frames may be appended now
    std::uint64_t appendPosition() const; // the ring position the next append writes

    // Appends up to `frames` interleaved frames of `frameStride` samples each,
    // as far as free space allows. A stride that differs from the published one
    // appends nothing (the caller must re-render). Returns the frames written.
    std::uint64_t append (const float* interleaved, std::uint64_t frames, std::uint32_t frameStride);

    MonitorShmHeader* header() const { return mapping; }

private:
    bool adopt (int descriptor);

    std::string openedPath;
    int fd = -1;
    MonitorShmHeader* mapping = nullptr;
    std::uint64_t lastWritePos = 0;
    bool sawAppLive = false;
};

} // namespace kestrune::companion
