#include "Sources.h"
#include "TestPattern.h"

#include <cmath>

#if KESTRUNE_COMPANION_WAV
 #include <sndfile.h>
#endif

namespace kestrune::companion
{

namespace
{
    constexpr double twoPi = 6.283185307179586;

    class ToneSource final : public Source
    {
    public:
        ToneSource (double hz, float g) : hertz (hz), gain (g) {}

        void render (float* out, std::uint64_t position, std::uint32_t frames, std::uint32_t stride,
                     std::uint32_t sampleRate) override
        {
            const double step = twoPi * hertz / (double) sampleRate;
            for (std::uint32_t j = 0; j < frames; ++j)
            {
                // Phase from the absolute position keeps the tone continuous across calls.
                const auto value = gain * (float) std::sin (step * (double) ((position + j) % ((std::uint64_t) sampleRate * 1000)));
                for (std::uint32_t k = 0; k < stride; ++k)
                    out[(std::size_t) j * stride + k] = value;
            }
        }

    private:
        double hertz;
        float gain;
    };

    class PatternSource final : public Source
    {
    public:
        void render (float* out, std::uint64_t position, std::uint32_t frames, std::uint32_t stride,
                     std::uint32_t) override
        {
            for (std::uint32_t j = 0; j < frames; ++j)
                for (std::uint32_t k = 0; k < stride; ++k)
                    out[(std::size_t) j * stride + k] = patternSample (position + j, k);
        }
    };

#if KESTRUNE_COMPANION_WAV
    // Loops the file; its channels map onto the ring's in order, a mono file
    // feeding every channel.
    class WavSource final : public Source
    {
    public:
        WavSource (std::vector<float> s, std::uint32_t c) : samples (std::move (s)), channels (c) {}

        void render (float* out, std::uint64_t position, std::uint32_t frames, std::uint32_t stride,
                     std::uint32_t) override
        {
            const std::uint64_t length = samples.size() / channels;
            for (std::uint32_t j = 0; j < frames; ++j)
            {
                const float* frame = samples.data() + ((position + j) % length) * channels;
                for (std::uint32_t k = 0; k < stride; ++k)
                    out[(std::size_t) j * stride + k] = channels == 1 ? frame[0] : (k < channels ? frame[k] : 0.0f);
            }
        }

    private:
        std::vector<float> samples;
        std::uint32_t channels;
    };
#endif
}

std::unique_ptr<Source> makeToneSource (double hertz, float gain) { return std::make_unique<ToneSource> (hertz, gain); }
std::unique_ptr<Source> makePatternSource() { return std::make_unique<PatternSource>(); }

#if KESTRUNE_COMPANION_WAV
std::unique_ptr<Source> makeWavSource (const std::string& file, std::string& error)
{
    SF_INFO info {};
    SNDFILE* handle = sf_open (file.c_str(), SFM_READ, &info);
    if (handle == nullptr)
    {
        error = sf_strerror (nullptr);
        return nullptr;
    }
    std::vector<float> samples ((std::size_t) info.frames * (std::size_t) info.channels);
    const auto read = sf_readf_float (handle, samples.data(), info.frames);
    sf_close (handle);
    if (read <= 0 || info.channels <= 0)
    {
        error = "the file holds no audio";
        return nullptr;
    }
    samples.resize ((std::size_t) read * (std::size_t) info.channels);
    return std::make_unique<WavSource> (std::move (samples), (std::uint32_t) info.channels);
}
#else
std::unique_ptr<Source> makeWavSource (const std::string&, std::string& error)
{
    error = wavUnavailable;
    return nullptr;
}
#endif

} // namespace kestrune::companion
