#pragma once
// What `kestrune-host run` makes of the track it receives, on the main thread
// as the track arrives: the WAV file it writes and the summary a person
// reads (is there sound, which, how much of it is silence). Neither keeps
// anything of the track's length.

#include <juce_core/juce_core.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::host
{

// The recording's file, opened before a frame is played so that a wrong
// folder is said at once, with the system's reason. A FIFO there cannot
// block the open.
class WavOut
{
public:
    WavOut() = default;
    WavOut (const WavOut&) = delete;
    WavOut& operator= (const WavOut&) = delete;

    bool open (const juce::String& file, int rate, int channels, std::string& error)
    {
        const int fd = ::open (file.toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0)
        {
            error = "cannot write " + file.toStdString() + ": " + std::strerror (errno);
            return false;
        }
        struct stat info = {};
        if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
        {
            ::close (fd);
            error = "cannot write " + file.toStdString() + ": not a plain file";
            return false;
        }
        SF_INFO format = formatOf (rate, channels);
        handle = sf_open_fd (fd, SFM_WRITE, &format, SF_TRUE);
        return started (file.toStdString(), error);
    }

    // The same recording through libsndfile's virtual I/O (a test's file of
    // any length that keeps only what it needs).
    bool open (SF_VIRTUAL_IO& io, void* userData, int rate, int channels, std::string& error)
    {
        SF_INFO format = formatOf (rate, channels);
        handle = sf_open_virtual (&io, SFM_WRITE, &format, userData);
        return started ("the recording", error);
    }

    ~WavOut()
    {
        if (handle != nullptr)
            sf_close (handle);
    }

    // Interleaved frames, as they come; after a failure it writes nothing more.
    void append (const float* interleaved, int frames)
    {
        if (handle == nullptr || ! failure.empty())
            return;
        if (sf_writef_float (handle, interleaved, (sf_count_t) frames) != (sf_count_t) frames)
            failure = std::string ("cannot write the recording: ") + sf_strerror (handle);
    }

    bool finish (std::string& error)
    {
        const bool closed = sf_close (handle) == 0;
        handle = nullptr;
        error = failure;
        if (error.empty() && ! closed)
            error = "cannot finish the recording (disk full?)";
        return error.empty();
    }

private:
    // RF64, written as a plain WAV until the data passes 4 GiB (a 7.1.4 float
    // track at 48 kHz does after about 31 minutes), where a WAV's 32-bit
    // sizes end.
    static SF_INFO formatOf (int rate, int channels)
    {
        SF_INFO format {};
        format.samplerate = rate;
        format.channels = channels;
        format.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
        return format;
    }

    // The header is rewritten after every write, so whatever stops the
    // process, SIGKILL included, leaves a file whose header counts the
    // frames it holds.
    bool started (const std::string& what, std::string& error)
    {
        if (handle == nullptr)
        {
            error = "cannot write " + what + ": " + sf_strerror (nullptr);
            return false;
        }
        sf_command (handle, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        sf_command (handle, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        return true;
    }

    SNDFILE* handle = nullptr;
    std::string failure;
};

// What the summary says of the track, gathered frame by frame as the
// track reaches the main thread, so that it holds nothing of its length
// (a few figures for each channel).
class TrackSummary
{
public:
    void add (const float* interleaved, int count, int channels)
    {
        if (perChannel.size() != (std::size_t) channels)
            perChannel.assign ((std::size_t) channels, {});
        for (int j = 0; j < count; ++j)
        {
            const auto* frame = interleaved + (std::size_t) j * (std::size_t) channels;
            bool quiet = true;
            for (int ch = 0; ch < channels; ++ch)
            {
                quiet = quiet && std::equal_to<float>() (frame[ch], 0.0f);
                perChannel[(std::size_t) ch].add (frame[ch]);
            }
            silent += quiet;
        }
        frames += (std::size_t) count;
    }

    std::size_t framesCounted() const { return frames; }
    // Frames in which every channel of the track is exactly 0: a tone's
    // zero crossings and a standing-by instance's silence among them, so
    // never the underrun count (that is the plug-in's).
    std::size_t silentFrames() const { return silent; }

    // What a person wants to know of the track: is there sound, and which,
    // on every channel (numbered from 1, in AAX order).
    void describeSignal (double rate) const
    {
        const double seconds = (double) frames / rate;
        for (std::size_t ch = 0; ch < perChannel.size(); ++ch)
        {
            const auto& c = perChannel[ch];
            const auto label = "channel " + std::to_string (ch + 1) + ":";
            std::printf ("  %-16srms %.4f, %.1f%% non-zero, about %.1f Hz (zero crossings)\n", label.c_str(),
                         frames == 0 ? 0.0 : std::sqrt (c.energy / (double) frames),
                         frames == 0 ? 0.0 : 100.0 * (double) c.nonZero / (double) frames,
                         seconds > 0 ? (double) c.crossings / 2.0 / seconds : 0.0);
            if (c.nonFinite > 0)
                std::printf ("  WARNING:        %zu samples of channel %zu are not finite (NaN or infinity)\n",
                             c.nonFinite, ch + 1);
        }
    }

private:
    struct Channel
    {
        void add (float sample)
        {
            const bool negative = sample < 0.0f, crossed = seenSample && previousNegative != negative;
            seenSample = true;
            previousNegative = negative;
            if (! std::isfinite (sample))
            {
                ++nonFinite;
                return;
            }
            energy += (double) sample * sample;
            nonZero += std::not_equal_to<float>() (sample, 0.0f);
            crossings += crossed;
        }

        std::size_t crossings = 0, nonZero = 0, nonFinite = 0;
        double energy = 0;
        bool previousNegative = false, seenSample = false;
    };

    std::size_t frames = 0, silent = 0;
    std::vector<Channel> perChannel;
};

} // namespace kestrune::host
