#pragma once
// What a claim leaves in the region: the whole file zero but `magic`,
// `version`, `channels` 2, `capacityFrames` 8192, `flags` = `hostLive` and the
// claim's heartbeat, a multiple of 1000 ns. One description for every test and
// harness that checks a claim. Header-only, so a harness built without the
// project's CMake needs only this folder on its include path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <cstring>
#include <string>

#include "RegionFormat.h"

namespace kestrune::test
{

namespace detail
{
inline std::string wordFault (const char* name, std::uint64_t value, std::uint64_t expected)
{
    if (value == expected)
        return {};
    return std::string (name) + " is " + std::to_string (value) + ", a claim leaves " + std::to_string (expected);
}

// The first non-zero byte in [from, to) of the region, or "" when there is
// none. Compared a page at a time in bulk, byte by byte only in a page
// that differs: harnesses ask this after every claim.
inline std::string zeroFault (const MonitorShmHeader& region, std::size_t from, std::size_t to)
{
    static const std::uint8_t zeros[4096] = {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*> (&region);
    for (std::size_t at = from; at < to; at += sizeof zeros)
    {
        const std::size_t count = std::min (sizeof zeros, to - at);
        if (std::memcmp (bytes + at, zeros, count) == 0)
            continue;
        for (std::size_t i = at; i < at + count; ++i)
            if (bytes[i] != 0)
                return "byte " + std::to_string (i) + " is " + std::to_string (bytes[i]) + ", a claim leaves 0";
    }
    return {};
}
}

// The first way the mapped region (all `regionBytes` of it) differs from a
// fresh claim whose stamp lies in [stampFrom, stampTo], or "" when it is one.
inline std::string freshClaimFault (const MonitorShmHeader& region, std::uint64_t stampFrom = 1,
                                    std::uint64_t stampTo = std::numeric_limits<std::uint64_t>::max())
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const std::uint64_t stamp = region.hostHeartbeatNs.load (relaxed);
    const std::string faults[] = {
        detail::wordFault ("magic", region.magic.load (relaxed), headerMagic),
        detail::wordFault ("version", region.version.load (relaxed), layoutVersion),
        detail::wordFault ("channels", region.channels.load (relaxed), 2),
        detail::wordFault ("capacityFrames", region.capacityFrames.load (relaxed), ringFrames),
        detail::wordFault ("hostSampleRate", region.hostSampleRate.load (relaxed), 0),
        detail::wordFault ("hostBlockSize", region.hostBlockSize.load (relaxed), 0),
        detail::wordFault ("flags", region.flags.load (relaxed), hostLive),
        detail::wordFault ("underrunCount", region.underrunCount.load (relaxed), 0),
        detail::wordFault ("writePos", region.writePos.load (relaxed), 0),
        detail::wordFault ("readPos", region.readPos.load (relaxed), 0),
        stamp < stampFrom || stamp > stampTo || stamp % 1000 != 0
            ? "hostHeartbeatNs is " + std::to_string (stamp) + ", not the claim's time (" + std::to_string (stampFrom)
                  + " to " + std::to_string (stampTo) + ", whole microseconds)"
            : std::string(),
        detail::wordFault ("appHeartbeatNs", region.appHeartbeatNs.load (relaxed), 0),
        detail::zeroFault (region, offsetof (MonitorShmHeader, reserved), regionBytes), // reserved bytes and ring
    };
    for (const auto& fault : faults)
        if (! fault.empty())
            return fault;
    return {};
}

} // namespace kestrune::test
