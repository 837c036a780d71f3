#include "RegionWriter.h"

#include <algorithm>

namespace kestrune::companion
{

RegionWriter::~RegionWriter() { close(); }

bool RegionWriter::open (const std::string& path, bool createIfMissing)
{
    close();
    writer.silent = 1; // until the first stamp, as an application that has not started
    kw_open (&writer, path.c_str(), createIfMissing ? 1 : 0);
    // Claims counted so far are taken as known, so claimNoticed answers only for later ones.
    claimsSaid = state().claims;
    return isOpen();
}

void RegionWriter::attach (MonitorShmHeader* mapped)
{
    close();
    writer.silent = 1;
    kw_attach (&writer, mapped);
    claimsSaid = state().claims;
}

void RegionWriter::close() { kw_close (&writer); }

void RegionWriter::abandon()
{
    // Raised before close, so that kw_close already finds the writer silent.
    writer.silent = 1;
    close();
}

bool RegionWriter::isOpen() const { return state().mapped != 0; }

bool RegionWriter::reopenIfReplaced() { return kw_follow (&writer) != 0; }

void RegionWriter::stamp()
{
    // Lowered before kw_wanted, which is called here for its effect on the region; the format is
    // dropped.
    writer.silent = 0;
    kw_format format;
    kw_wanted (&writer, &format);
}

void RegionWriter::stampHeartbeatOnly()
{
    auto* h = header();
    if (h == nullptr)
        return;
    // Ours, so not taken for a claim's zero-fill.
    writer.rt.stamp = kw_now_ns();
    h->appHeartbeatNs.store (writer.rt.stamp, std::memory_order_relaxed);
}

bool RegionWriter::claimNoticed()
{
    kw_format format;
    kw_wanted (&writer, &format);
    const auto claims = state().claims;
    // Several claims between two calls give one true: from 3 to 5 is noticed once, then 5 is the
    // known count.
    const bool noticed = claims != claimsSaid;
    claimsSaid = claims;
    return noticed;
}

kw_state RegionWriter::state() const
{
    kw_state now;
    kw_status (&writer, &now);
    return now;
}

bool RegionWriter::served() const { return state().served != 0; }
std::uint32_t RegionWriter::stride() const { return state().channels; }
std::uint32_t RegionWriter::slots() const { return state().slots; }
std::uint32_t RegionWriter::hostSampleRate() const { return state().rate; }
std::uint64_t RegionWriter::buffered() const { return state().buffered; }
std::uint64_t RegionWriter::appendPosition() const { return state().position; }

std::uint64_t RegionWriter::freeFrames() const
{
    const auto now = state();
    // Both numbers come from one snapshot. The cap keeps the unsigned difference from wrapping:
    // 9000 buffered of 8192 slots gives 0.
    return now.slots - std::min<std::uint64_t> (now.buffered, now.slots);
}

std::uint32_t RegionWriter::wanted (std::uint32_t minimumLead, kw_format& format)
{
    // Stays in the writer, so later kw_wanted calls from stamp and claimNoticed run with it too.
    writer.min_lead = minimumLead;
    return kw_wanted (&writer, &format);
}

std::uint32_t RegionWriter::write (const kw_format& format, const float* interleaved, std::uint32_t frames)
{
    return kw_write (&writer, &format, interleaved, frames);
}

std::uint64_t RegionWriter::append (const float* interleaved, std::uint64_t frames, std::uint32_t frameStride)
{
    // Capped before narrowing: 2^32 + 5 frames would otherwise turn into 5.
    const auto count = (std::uint32_t) std::min<std::uint64_t> (frames, ringFrames);
    const auto now = state();
    const kw_format format { now.position, frameStride, now.rate };
    return kw_write (&writer, &format, interleaved, count);
}

MonitorShmHeader* RegionWriter::header() const
{
    const int active = __atomic_load_n (&writer.active, __ATOMIC_SEQ_CST);
    // A negative index means no file is active; otherwise it picks the entry of writer.files.
    return active < 0 ? nullptr : reinterpret_cast<MonitorShmHeader*> (writer.files[active].header);
}

} // namespace kestrune::companion
