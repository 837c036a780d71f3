#pragma once
// The numbered test pattern: every sample tells the ring position of its frame
// and its channel, exactly representable as a float in [0, 1) and never 0, so
// silence can not pass for a frame.

#include <cmath>
#include <cstdint>
#include <optional>
#include <functional>

namespace kestrune::companion
{

inline constexpr std::uint64_t patternPeriod = 0xFFFFF; // frames before the numbers repeat

inline float patternSample (std::uint64_t position, std::uint32_t channel)
{
    const auto code = ((position % patternPeriod) + 1) * 16 + (channel & 15u);
    return (float) code * (1.0f / 16777216.0f);
}

struct PatternCode
{
    std::uint64_t frame; // position modulo patternPeriod
    std::uint32_t channel;
};

inline std::optional<PatternCode> decodePattern (float sample)
{
    const double scaled = (double) sample * 16777216.0;
    if (! (scaled >= 16.0) || std::not_equal_to<double>() (scaled, std::floor (scaled)) || scaled >= 16777216.0)
        return std::nullopt;
    const auto code = (std::uint64_t) scaled;
    return PatternCode { code / 16 - 1, (std::uint32_t) (code % 16) };
}

} // namespace kestrune::companion
