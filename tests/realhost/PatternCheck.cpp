// kestrune-pattern-check [--min-frames N] [--channels C] FILE...
// Reads a host's recording of the plug-in's output and checks that, from the
// first frame that is not silent to the last frame, every frame is the
// companion's numbered pattern, channel for channel, each frame the one after
// the frame before. Several files are the channels of one recording, in order
// (hosts that write one mono file per channel). Prints what it found; exit 0
// when the check holds.
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <functional>

#include "TestPattern.h"

using namespace kestrune::companion;

namespace
{
struct Recording
{
    int channels = 0;
    long long frames = 0;
    std::vector<float> samples; // interleaved
};

// Appends the file's channels to `into`; false (with a message) when it can't.
bool readInto (const char* path, Recording& into)
{
    SF_INFO info {};
    SNDFILE* file = sf_open (path, SFM_READ, &info);
    if (file == nullptr)
    {
        std::printf ("cannot read %s: %s\n", path, sf_strerror (nullptr));
        return false;
    }
    std::vector<float> samples ((std::size_t) info.frames * (std::size_t) info.channels);
    // Samples as stored: a float file must not be rescaled on the way in.
    sf_command (file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    const auto got = (long long) sf_readf_float (file, samples.data(), info.frames);
    sf_close (file);

    std::printf ("%s: %lld frames, %d channels, %d Hz, format 0x%08X\n", path, got, info.channels, info.samplerate,
                 info.format);
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT)
    {
        std::printf ("not 32-bit float: the pattern does not survive integer samples\n");
        return false;
    }
    if (into.channels > 0 && got != into.frames)
    {
        std::printf ("the files differ in length\n");
        return false;
    }

    const int before = into.channels, after = before + info.channels;
    std::vector<float> merged ((std::size_t) got * (std::size_t) after);
    for (long long f = 0; f < got; ++f)
    {
        for (int c = 0; c < before; ++c)
            merged[(std::size_t) (f * after + c)] = into.samples[(std::size_t) (f * before + c)];
        for (int c = 0; c < info.channels; ++c)
            merged[(std::size_t) (f * after + before + c)] = samples[(std::size_t) (f * info.channels + c)];
    }
    into.channels = after;
    into.frames = got;
    into.samples = std::move (merged);
    return true;
}
}

int main (int argc, char** argv)
{
    long long minFrames = 1;
    int wantChannels = 0;
    Recording rec;
    int files = 0;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--min-frames") == 0 && i + 1 < argc)
            minFrames = std::atoll (argv[++i]);
        else if (std::strcmp (argv[i], "--channels") == 0 && i + 1 < argc)
            wantChannels = std::atoi (argv[++i]);
        else if (! readInto (argv[i], rec))
            return 1;
        else
            ++files;
    }
    if (files == 0)
    {
        std::fprintf (stderr, "usage: kestrune-pattern-check [--min-frames N] [--channels C] FILE...\n");
        return 2;
    }
    if (wantChannels > 0 && rec.channels != wantChannels)
    {
        std::printf ("%d channels, expected %d\n", rec.channels, wantChannels);
        return 1;
    }

    const int channels = rec.channels;
    auto frameAt = [&] (long long f) { return rec.samples.data() + f * channels; };

    long long first = 0;
    for (; first < rec.frames; ++first)
    {
        bool silent = true;
        for (int c = 0; c < channels; ++c)
            silent = silent && std::equal_to<float>() (frameAt (first)[c], 0.0f);
        if (! silent)
            break;
    }
    if (first == rec.frames)
    {
        std::printf ("the recording is silent throughout\n");
        return 1;
    }

    const auto start = decodePattern (frameAt (first)[0]);
    std::uint64_t expected = start.has_value() ? start->frame : 0;
    for (long long f = first; f < rec.frames; ++f)
    {
        for (int c = 0; c < channels; ++c)
        {
            const float sample = frameAt (f)[c];
            const auto code = decodePattern (sample);
            if (! code.has_value())
            {
                std::printf ("frame %lld channel %d: %.9g is not a pattern sample (%lld pattern frames before it)\n", f,
                             c, (double) sample, f - first);
                return 1;
            }
            if (code->channel != (std::uint32_t) (c & 15) || code->frame != expected)
            {
                std::printf ("frame %lld channel %d: pattern frame %llu channel %u, expected frame %llu channel %d\n",
                             f, c, (unsigned long long) code->frame, code->channel, (unsigned long long) expected,
                             c & 15);
                return 1;
            }
        }
        expected = (expected + 1) % patternPeriod;
    }

    const long long carried = rec.frames - first;
    std::printf ("the pattern from frame %lld of the recording (pattern frame %llu) to its end: %lld frames in order\n",
                 first, (unsigned long long) start->frame, carried);
    if (carried < minFrames)
    {
        std::printf ("fewer than the %lld frames required\n", minFrames);
        return 1;
    }
    return 0;
}
