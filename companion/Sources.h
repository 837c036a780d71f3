#pragma once
// What the companion stand-in plays. A source renders frames for absolute ring
// positions, so a claim (positions back to 0) or a stride change simply renders
// again from the new position.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::companion
{

class Source
{
public:
    virtual ~Source() = default;
    // Fills `frames` interleaved frames of `stride` samples, the first being the
    // frame at ring position `position`, for a host running at `sampleRate`.
    virtual void render (float* out, std::uint64_t position, std::uint32_t frames, std::uint32_t stride,
                         std::uint32_t sampleRate) = 0;
    // What the host's format takes from this source, in words for a line of
    // its own ("... is above the host's Nyquist frequency ..."); empty when
    // it plays whole.
    virtual std::string lossAt (std::uint32_t sampleRate, std::uint32_t stride) const;
};

std::unique_ptr<Source> makeToneSource (double hertz, float gain = 0.25f);
std::unique_ptr<Source> makePatternSource();
// Streams the file with libsndfile, resampled to the host's rate with
// libsamplerate; null (and a message in `error`) when it can't, or when this
// build has no libsndfile (the message then says so). A build without
// libsamplerate plays a file of another rate as it is, and says so.
std::unique_ptr<Source> makeWavSource (const std::string& file, std::string& error);
inline constexpr const char* wavUnavailable =
    "this build reads no audio files: libsndfile was not found when it was configured";
inline constexpr const char* resamplerUnavailable =
    "this build cannot resample: libsamplerate was not found when it was configured";
inline constexpr int maxFileChannels = 256;

} // namespace kestrune::companion
