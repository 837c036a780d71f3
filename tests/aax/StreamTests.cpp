// The track reaches the main thread as it plays: `kestrune-host run --out`
// writes exactly what the track received, and a run of any length holds only
// the hand-over FIFO, never the track.
#include "AaxTestSupport.h"

#include "PatternTrack.h"
#include "PluginHost.h"
#include "ProcessResourcesLinux.h"
#include "RegionFixture.h"
#include "TrackFifo.h"
#include "aax/Playback.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sndfile.h>
#include <string>

using namespace kestrune;
using namespace kestrune::test;

namespace
{
    // The command's exit status and everything it printed.
    std::pair<int, std::string> runCommand (const std::string& command)
    {
        std::string out;
        FILE* pipe = ::popen ((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr)
            return { -1, out };
        char buffer[4096];
        for (std::size_t got; (got = std::fread (buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append (buffer, got);
        return { ::pclose (pipe), out };
    }

    // The WAV's frames, planar.
    std::vector<std::vector<float>> readWav (const std::string& path)
    {
        SF_INFO info {};
        SNDFILE* file = sf_open (path.c_str(), SFM_READ, &info);
        if (file == nullptr)
            return {};
        std::vector<float> interleaved ((std::size_t) info.frames * (std::size_t) info.channels);
        const auto got = sf_readf_float (file, interleaved.data(), info.frames);
        sf_close (file);
        std::vector<std::vector<float>> planar ((std::size_t) info.channels, std::vector<float> ((std::size_t) got));
        for (std::size_t j = 0; j < (std::size_t) got; ++j)
            for (std::size_t ch = 0; ch < planar.size(); ++ch)
                planar[ch][j] = interleaved[j * planar.size() + ch];
        return planar;
    }

    long long figure (const std::string& text, const std::string& pattern, int group = 1)
    {
        std::smatch found;
        return std::regex_search (text, found, std::regex (pattern)) ? std::stoll (found[(std::size_t) group]) : -1;
    }
}

using RunOut = RegionTest;

TEST_F (RunOut, TheWavHoldsExactlyTheFramesTheTrackReceivedAndTheSummaryCountsThem)
{
    PatternCompanion companion;
    const std::string wav = "/tmp/kestrune-stream-test.wav";
    const auto [status, out] = runCommand (std::string (KESTRUNE_HOST_BINARY) + " run --seconds 3 --vary --out " + wav);
    std::printf ("%s", out.c_str());
    ASSERT_EQ (status, 0);

    const auto played = figure (out, R"(frames played:\s+(\d+))");
    EXPECT_EQ (played, 3 * 48000);
    const auto track = readWav (wav);
    ASSERT_EQ (track.size(), 2u);
    EXPECT_EQ ((long long) track[0].size(), played) << "every frame played is in the file, and nothing else";
    const auto check = checkTrack (track, { 0, 1 });
    std::printf ("  the file: %llu frames, %llu played, %llu silent, %llu wrong, %llu gaps\n", (unsigned long long) check.frames,
                 (unsigned long long) check.played, (unsigned long long) check.silent, (unsigned long long) check.wrong,
                 (unsigned long long) check.gaps);
    EXPECT_EQ (check.wrong, 0u);
    EXPECT_EQ (check.gaps, 0u);
    EXPECT_GT (check.played, (std::uint64_t) played / 2) << "the companion's pattern is in the file";
    EXPECT_EQ (figure (out, R"(underruns:\s+(\d+) of (\d+) frames of the track silent)"), (long long) check.silent)
        << "the summary, counted as the track played, agrees with the file";
    EXPECT_EQ (figure (out, R"(underruns:\s+(\d+) of (\d+) frames of the track silent)", 2), played);
    std::remove (wav.c_str());
}

using Stream = RegionTest;

TEST_F (Stream, ALongUnpacedRunHandsOverEveryFrameAndHoldsOnlyTheFifo)
{
    auto instance = makeInstance (AAX_eStemFormat_7_1_4, 48000, 512);
    ASSERT_NE (instance, nullptr);
    const auto channels = instance->numOutputs();
    const std::int64_t frames = 48000LL * 1200; // twenty minutes: kept, the track would be 2.8 GB
    const double trackBytes = (double) frames * channels * sizeof (float);

    aax::PlaybackOptions options;
    options.maxBlock = 512;
    options.realTimePace = false;
    options.totalFrames = frames;
    aax::Playback audio ({ instance.get() }, options);
    host::TrackFifo fifo (channels, 48000);
    audio.streamTo (fifo);
    std::vector<float> drained ((std::size_t) 4096 * (std::size_t) channels);
    std::int64_t received = 0, sounding = 0;
    const auto before = residentBytes();
    auto peak = before;
    auto drain = [&] {
        for (int got; (got = fifo.pop (drained.data(), 4096)) > 0;)
        {
            received += got;
            // No companion: every frame handed over is the silence the track got.
            sounding += std::count_if (drained.begin(), drained.begin() + (std::ptrdiff_t) got * channels,
                                       [] (float sample) { return std::not_equal_to<float>() (sample, 0.0f); });
        }
        peak = std::max (peak, residentBytes());
    };
    const auto began = std::chrono::steady_clock::now();
    audio.start();
    ASSERT_TRUE (aax::waitUntil ([&] { return audio.finished(); }, 1800000, [&] {
        drain();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    })); // generous: a busy machine is slow, not wrong
    audio.stop();
    drain();

    std::printf ("  %lld frames of 7.1.4 in %.1f s: %lld handed over, %lld dropped; resident %lld -> peak %lld bytes (track %.0f)\n",
                 (long long) audio.framesPlayed(),
                 std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count(), (long long) received,
                 (long long) fifo.dropped(), before, peak, trackBytes);
    EXPECT_EQ (audio.framesPlayed(), frames);
    EXPECT_EQ (received + fifo.dropped(), frames) << "every frame is handed over or counted as dropped";
    EXPECT_GT (received, 0);
    EXPECT_EQ (sounding, 0);
    EXPECT_LT ((double) (peak - before), trackBytes / 16) << "memory does not grow with the run";
}
