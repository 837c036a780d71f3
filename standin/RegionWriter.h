#pragma once
// The companion stand-in's writer: the application's writer library
// (sdk/kestrune_writer.h, where every rule of the region lives) seen through
// the calls the stand-in and the tests make. One thread calls it, which is
// both the library's housekeeping and its audio thread.

#include "kestrune_writer.h"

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

    // Opens and maps the region, making it whole when no file is there and
    // `createIfMissing`. Refuses anything but this user's single-link regular
    // file of full length. Announces nothing until `stamp`.
    bool open (const std::string& path = regionFilePath(), bool createIfMissing = true);
    // Writes through a mapping someone else owns (tests in one process, where
    // a race detector must see both sides at the same addresses).
    void attach (MonitorShmHeader* mapped);
    void close();
    // Closes leaving appLive as it is, as an application that dies or knows
    // nothing of the rule to clear it does: for tests of the plug-in's side.
    void abandon();
    bool isOpen() const;

    // Follows the path (kw_follow): true when it mapped a new file, which is
    // live at once and written once a plug-in claims it (or after a bound),
    // the old one fed until then and left with appLive clear.
    bool reopenIfReplaced();

    // appLive from now on, set again whenever a claim clears it, and the heartbeat.
    void stamp();
    // Only the heartbeat: for tests that want appLive as it is.
    void stampHeartbeatOnly();

    // True once after a plug-in instance claimed the region since the last
    // call: the writer starts again from the claim's writePos.
    bool claimNoticed();
    // A plug-in serves the region now: hostLive set and its heartbeat fresh.
    bool served() const;

    std::uint32_t stride() const; // min(channels, 16); 0 while unusable
    std::uint32_t slots() const; // min(capacityFrames, 8192)
    std::uint32_t hostSampleRate() const;
    std::uint64_t buffered() const; // writePos - readPos, or 0
    std::uint64_t freeFrames() const; // how many frames may be appended now
    std::uint64_t appendPosition() const; // the ring position the next append writes

    // The frames to write now for the library's lead (the whole ring until
    // the first pull after a claim, then the blocks pulled, at least
    // `minimumLead`), and how to render them.
    std::uint32_t wanted (std::uint32_t minimumLead, kw_format& format);
    // Writes what was rendered for `format` (wanted's): none when a claim or
    // a channel change came since.
    std::uint32_t write (const kw_format& format, const float* interleaved, std::uint32_t frames);
    kw_state state() const;

    // Appends up to `frames` interleaved frames of `frameStride` samples each,
    // as far as free space allows. A stride that differs from the published one,
    // before or during the copy, or a claim meanwhile appends nothing (the
    // caller must re-render). Returns the frames written.
    std::uint64_t append (const float* interleaved, std::uint64_t frames, std::uint32_t frameStride);

    MonitorShmHeader* header() const;

private:
    mutable kw_writer writer {};
    std::uint64_t claimsSaid = 0;
};

} // namespace kestrune::companion
