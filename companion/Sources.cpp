#include "Sources.h"
#include "TestPattern.h"

#include <cmath>

#include <algorithm>
#include <cstdio>
#include <vector>

#if KESTRUNE_COMPANION_WAV
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if KESTRUNE_COMPANION_RESAMPLE
#include <samplerate.h>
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
            const auto value =
                gain * (float) std::sin (step * (double) ((position + j) % ((std::uint64_t) sampleRate * 1000)));
            for (std::uint32_t k = 0; k < stride; ++k)
                out[(std::size_t) j * stride + k] = value;
        }
    }

    // A sine above half the rate is sampled as its alias, the distance
    // to the nearest multiple of the rate.
    std::string lossAt (std::uint32_t sampleRate, std::uint32_t) const override
    {
        if (sampleRate == 0 || hertz < sampleRate / 2.0)
            return {};
        const double alias = std::fabs (hertz - sampleRate * std::round (hertz / sampleRate));
        char text[160];
        std::snprintf (text, sizeof text,
                       "the tone's %g Hz is above the host's Nyquist frequency (%g Hz at %u Hz): it aliases to %g Hz",
                       hertz, sampleRate / 2.0, sampleRate, alias);
        return text;
    }

private:
    double hertz;
    float gain;
};

class PatternSource final : public Source
{
public:
    void render (float* out, std::uint64_t position, std::uint32_t frames, std::uint32_t stride, std::uint32_t) override
    {
        for (std::uint32_t j = 0; j < frames; ++j)
            for (std::uint32_t k = 0; k < stride; ++k)
                out[(std::size_t) j * stride + k] = patternSample (position + j, k);
    }
};

#if KESTRUNE_COMPANION_WAV
// Streams the file in a loop, a chunk at a time (a file of any length
// plays from its first chunk, in constant memory). Its channels map onto
// the ring's in order, a mono file feeding every channel. It is delivered
// at the host's published rate: resampled where the rates differ, and
// started again from the matching point of the file when the rate changes
// or the ring's positions jump (a claim).
class WavSource final : public Source
{
public:
    WavSource (SNDFILE* h, const SF_INFO& info)
        : handle (h), fileRate ((std::uint32_t) info.samplerate), channels ((std::uint32_t) info.channels),
          length ((std::uint64_t) info.frames), seekable (info.seekable != 0),
          fileFrames ((std::size_t) chunkFrames * channels), hostFrames ((std::size_t) chunkFrames * channels)
    {
    }

    // A mono file feeds every channel; a wider one gives the ring its first channels.
    std::string lossAt (std::uint32_t, std::uint32_t stride) const override
    {
        if (channels == 1 || stride == 0 || channels <= stride)
            return {};
        const auto dropped = stride + 1 == channels
                                 ? "channel " + std::to_string (channels)
                                 : "channels " + std::to_string (stride + 1) + " to " + std::to_string (channels);
        return "the host takes " + std::to_string (stride) + " of the file's " + std::to_string (channels)
               + " channels: " + dropped + (stride + 1 == channels ? " is" : " are") + " dropped";
    }

    ~WavSource() override
    {
#if KESTRUNE_COMPANION_RESAMPLE
        if (resampler != nullptr)
            src_delete (resampler);
#endif
        sf_close (handle);
    }

    void render (float* out, std::uint64_t position, std::uint32_t frames, std::uint32_t stride,
                 std::uint32_t sampleRate) override
    {
        if (sampleRate != hostRate || position != nextPosition)
            restart (position, sampleRate);
        for (std::uint32_t done = 0; done < frames;)
        {
            const auto run = std::min<std::uint32_t> (frames - done, chunkFrames);
            produce (hostFrames.data(), run);
            for (std::uint32_t j = 0; j < run; ++j)
            {
                const float* frame = hostFrames.data() + (std::size_t) j * channels;
                float* to = out + (std::size_t) (done + j) * stride;
                for (std::uint32_t k = 0; k < stride; ++k)
                    to[k] = channels == 1 ? frame[0] : (k < channels ? frame[k] : 0.0f);
            }
            done += run;
        }
        nextPosition = position + frames;
    }

private:
    static constexpr std::uint32_t chunkFrames = 1024;

    void restart (std::uint64_t position, std::uint32_t sampleRate)
    {
        hostRate = sampleRate;
        if (seekable && length > 0)
        {
            const auto at =
                (std::uint64_t) ((long double) position * fileRate / (sampleRate != 0 ? sampleRate : fileRate))
                % length;
            sf_seek (handle, (sf_count_t) at, SEEK_SET);
        }
#if KESTRUNE_COMPANION_RESAMPLE
        if (resampler != nullptr)
            src_reset (resampler);
#else
        if (sampleRate != fileRate && ! warned)
        {
            warned = true;
            std::fprintf (stderr, "kestrune-companion: %s; the file's %u Hz plays at the host's %u Hz, off pitch\n",
                          resamplerUnavailable, fileRate, sampleRate);
        }
#endif
    }

    // `frames` frames of the file at the host's rate, in the file's channels.
    void produce (float* to, std::uint32_t frames)
    {
#if KESTRUNE_COMPANION_RESAMPLE
        if (hostRate != fileRate)
        {
            if (resampler == nullptr)
            {
                int error = 0;
                resampler = src_callback_new (&WavSource::feed, SRC_SINC_MEDIUM_QUALITY, (int) channels, &error, this);
            }
            long got =
                resampler != nullptr ? src_callback_read (resampler, (double) hostRate / fileRate, frames, to) : 0;
            if (got < 0)
                got = 0;
            std::fill (to + (std::size_t) got * channels, to + (std::size_t) frames * channels, 0.0f);
            return;
        }
#endif
        readLooped (to, frames);
    }

#if KESTRUNE_COMPANION_RESAMPLE
    static long feed (void* self, float** data)
    {
        auto& source = *static_cast<WavSource*> (self);
        source.readLooped (source.fileFrames.data(), chunkFrames);
        *data = source.fileFrames.data();
        return chunkFrames;
    }
#endif

    // From the file, starting over at its end. A file that yields nothing
    // even from its start (cut short since it was opened) gives silence.
    void readLooped (float* to, std::uint32_t frames)
    {
        std::uint32_t done = 0;
        bool rewound = false;
        while (done < frames)
        {
            const auto got = sf_readf_float (handle, to + (std::size_t) done * channels, frames - done);
            if (got > 0)
            {
                done += (std::uint32_t) got;
                rewound = false;
                continue;
            }
            if (rewound || ! seekable || sf_seek (handle, 0, SEEK_SET) != 0)
                break;
            rewound = true;
        }
        std::fill (to + (std::size_t) done * channels, to + (std::size_t) frames * channels, 0.0f);
    }

    SNDFILE* handle;
    std::uint32_t fileRate, channels;
    std::uint64_t length;
    bool seekable;
    std::vector<float> fileFrames, hostFrames;
    std::uint32_t hostRate = 0;
    std::uint64_t nextPosition = ~std::uint64_t (0);
#if KESTRUNE_COMPANION_RESAMPLE
    SRC_STATE* resampler = nullptr;
#else
    bool warned = false;
#endif
};
#endif
}

std::string Source::lossAt (std::uint32_t, std::uint32_t) const { return {}; }

std::unique_ptr<Source> makeToneSource (double hertz, float gain) { return std::make_unique<ToneSource> (hertz, gain); }
std::unique_ptr<Source> makePatternSource() { return std::make_unique<PatternSource>(); }

#if KESTRUNE_COMPANION_WAV
std::unique_ptr<Source> makeWavSource (const std::string& file, std::string& error)
{
    // Opened here, not by libsndfile, so that a missing file or a folder is
    // said in the system's words ("System error : ..." is libsndfile's), and
    // a FIFO cannot block the open.
    const int fd = ::open (file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        error = std::strerror (errno);
        return nullptr;
    }
    struct stat status = {};
    if (::fstat (fd, &status) != 0 || ! S_ISREG (status.st_mode))
    {
        ::close (fd);
        error = "not a plain file";
        return nullptr;
    }
    SF_INFO info {};
    SNDFILE* handle = sf_open_fd (fd, SFM_READ, &info, SF_TRUE);
    if (handle == nullptr)
    {
        error = sf_strerror (nullptr);
        if (! error.empty() && error.back() == '.')
            error.pop_back();
        return nullptr;
    }
    float probe[maxFileChannels];
    if (info.channels <= 0 || info.channels > maxFileChannels || info.samplerate <= 0 || info.frames <= 0
        || sf_readf_float (handle, probe, 1) != 1)
    {
        sf_close (handle);
        error = info.channels > maxFileChannels
                    ? "the file has more channels than a stand-in plays (" + std::to_string (maxFileChannels) + ")"
                    : "the file holds no audio";
        return nullptr;
    }
    sf_seek (handle, 0, SEEK_SET);
    return std::make_unique<WavSource> (handle, info);
}
#else
std::unique_ptr<Source> makeWavSource (const std::string&, std::string& error)
{
    error = wavUnavailable;
    return nullptr;
}
#endif

} // namespace kestrune::companion
