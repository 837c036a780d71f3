// The track reaches the main thread as it plays: `kestrune-host run --out`
// writes exactly what the track received, and a run of any length holds only
// the hand-over FIFO, never the track.
#include "AaxTestSupport.h"

#include "PatternTrack.h"
#include "PluginHost.h"
#include "ProcessResourcesLinux.h"
#include "RegionFixture.h"
#include "TrackFifo.h"
#include "TrackOut.h"
#include "aax/Playback.h"

#include <algorithm>
#include <cstring>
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
    // The command goes through the shell, so spaces in it separate arguments. The redirection puts
    // the error output into the same pipe, in front of the caller's patterns and printout.
    FILE* pipe = ::popen ((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return { -1, out };
    char buffer[4096];
    // The pipe is read to its end before pclose waits for the child. Waiting first could hang,
    // with the child blocked on a full pipe that nobody reads.
    for (std::size_t got; (got = std::fread (buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append (buffer, got);
    // pclose gives the wait status, in which an exit code of 1 reads as 256 on Linux. Zero still
    // means a normal, successful exit, and that is what the caller tests.
    return { ::pclose (pipe), out };
}

// The WAV's frames, planar.
std::vector<std::vector<float>> readWav (const std::string& path)
{
    // libsndfile wants the format field zero when it opens a file for reading, hence the zeroed
    // struct.
    SF_INFO info {};
    SNDFILE* file = sf_open (path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return {};
    std::vector<float> interleaved ((std::size_t) info.frames * (std::size_t) info.channels);
    // The planar vectors are sized by the frames really read, not by the header's count. A file
    // cut short thus gives a shorter track instead of one padded with silence.
    const auto got = sf_readf_float (file, interleaved.data(), info.frames);
    sf_close (file);
    std::vector<std::vector<float>> planar ((std::size_t) info.channels, std::vector<float> ((std::size_t) got));
    for (std::size_t j = 0; j < (std::size_t) got; ++j)
        for (std::size_t ch = 0; ch < planar.size(); ++ch)
            planar[ch][j] = interleaved[j * planar.size() + ch];
    return planar;
}

// The first match counts, and -1 stands for none, so a line missing from the summary fails against
// any real count. For "silent frames: 120 of 144000 frames" group 1 gives 120 and group 2 gives
// 144000.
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
    // Stops the test before track[0] is used: a file that could not be opened comes back with no
    // channels at all.
    ASSERT_EQ (track.size(), 2u);
    EXPECT_EQ ((long long) track[0].size(), played) << "every frame played is in the file, and nothing else";
    const auto check = checkTrack (track, { 0, 1 });
    std::printf ("  the file: %llu frames, %llu played, %llu silent, %llu wrong, %llu gaps\n",
                 (unsigned long long) check.frames, (unsigned long long) check.played,
                 (unsigned long long) check.silent, (unsigned long long) check.wrong, (unsigned long long) check.gaps);
    EXPECT_EQ (check.wrong, 0u);
    EXPECT_EQ (check.gaps, 0u);
    EXPECT_GT (check.played, (std::uint64_t) played / 2) << "the companion's pattern is in the file";
    EXPECT_EQ (figure (out, R"(silent frames:\s+(\d+) of (\d+) frames)"), (long long) check.silent)
        << "the summary, counted as the track played, agrees with the file";
    EXPECT_EQ (figure (out, R"(silent frames:\s+(\d+) of (\d+) frames)", 2), played);
    // The pattern holds no silent frame: each one the track got is a frame the plug-in counted as missing.
    EXPECT_EQ (figure (out, R"(underruns:\s+(\d+) frames \(the plug-in's count)"), (long long) check.silent);
    std::remove (wav.c_str());
}

using Stream = RegionTest;

TEST_F (Stream, ALongUnpacedRunHandsOverEveryFrameAndHoldsOnlyTheFifo)
{
    auto instance = makeInstance (AAX_eStemFormat_7_1_4, 48000, 512);
    ASSERT_NE (instance, nullptr);
    const auto channels = instance->numOutputs();
    const std::int64_t frames = 48000LL * 1200; // twenty minutes: kept, the track would be 2.8 GB
    // 57,600,000 frames of 12 channels at 4 bytes make 2,764,800,000 bytes, the size that the
    // memory check at the end is measured against.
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
    // The baseline is taken once the instance, the FIFO and the drain buffer exist, so that the
    // growth measured is that of the run.
    const auto before = residentBytes();
    auto peak = before;
    auto drain = [&]
    {
        for (int got; (got = fifo.pop (drained.data(), 4096)) > 0;)
        {
            // `received` counts frames while `sounding` counts single samples, which is why only
            // the latter multiplies by the channels.
            received += got;
            // No companion: every frame handed over is the silence the track got.
            sounding += std::count_if (drained.begin(), drained.begin() + (std::ptrdiff_t) got * channels,
                                       [] (float sample) { return std::not_equal_to<float>() (sample, 0.0f); });
        }
        peak = std::max (peak, residentBytes());
    };
    const auto began = std::chrono::steady_clock::now();
    audio.start();
    // This thread is the FIFO's consumer: it empties it on each turn of the wait and then sleeps
    // for 2 ms. The limit is 1,800,000 ms, or half an hour.
    ASSERT_TRUE (aax::waitUntil ([&] { return audio.finished(); }, 1800000,
                                 [&]
                                 {
                                     drain();
                                     std::this_thread::sleep_for (std::chrono::milliseconds (2));
                                 })); // generous: a busy machine is slow, not wrong
    audio.stop();
    // Frames may have arrived between the last drain of the wait and the end of the run. Without
    // this drain they would be neither received nor dropped, and the sum below would fall short.
    drain();

    std::printf ("  %lld frames of 7.1.4 in %.1f s: %lld handed over, %lld dropped; resident %lld -> peak %lld bytes "
                 "(track %.0f)\n",
                 (long long) audio.framesPlayed(),
                 std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count(), (long long) received,
                 (long long) fifo.dropped(), before, peak, trackBytes);
    EXPECT_EQ (audio.framesPlayed(), frames);
    EXPECT_EQ (received + fifo.dropped(), frames) << "every frame is handed over or counted as dropped";
    EXPECT_GT (received, 0);
    EXPECT_EQ (sounding, 0);
    // A sixteenth of the track is 172,800,000 bytes, so keeping even a tenth of it in memory would
    // fail.
    EXPECT_LT ((double) (peak - before), trackBytes / 16) << "memory does not grow with the run";
}

namespace
{
// A file of any length that keeps only its first bytes, where a WAV's
// header and an RF64's ds64 chunk are: what libsndfile writes past them is
// counted, not kept.
struct HeaderOnlyFile
{
    static constexpr sf_count_t kept = 4096;
    unsigned char head[kept] {};
    sf_count_t length = 0, position = 0;

    // The callbacks capture nothing, as they must to become plain C function pointers, and reach
    // their state through the user pointer. The object must therefore stay where it is while the
    // file is open.
    static HeaderOnlyFile& of (void* user) { return *static_cast<HeaderOnlyFile*> (user); }
    static SF_VIRTUAL_IO io()
    {
        SF_VIRTUAL_IO v {};
        v.get_filelen = [] (void* u) { return of (u).length; };
        v.seek = [] (sf_count_t offset, int whence, void* u)
        {
            auto& f = of (u);
            f.position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f.position + offset : f.length + offset;
            return f.position;
        };
        v.read = [] (void* into, sf_count_t count, void* u)
        {
            auto& f = of (u);
            // Reads stop at the kept bytes. At position 4000 of a longer file a request for 200
            // gives 96; at position 5000 the difference is negative and is clamped to 0.
            const auto got = std::max<sf_count_t> (0, std::min (count, std::min (f.length, kept) - f.position));
            std::memcpy (into, f.head + f.position, (std::size_t) got);
            f.position += got;
            return got;
        };
        v.write = [] (const void* from, sf_count_t count, void* u)
        {
            auto& f = of (u);
            // A write across the limit is split: 200 bytes at position 4000 store 96, yet the
            // position moves to 4200. The full count is returned, so libsndfile sees no short
            // write.
            if (f.position < kept)
                std::memcpy (f.head + f.position, from, (std::size_t) std::min (count, kept - f.position));
            f.position += count;
            // Going back to rewrite the header must not shorten the file, so the length only ever
            // grows.
            f.length = std::max (f.length, f.position);
            return count;
        };
        v.tell = [] (void* u) { return of (u).position; };
        return v;
    }

    std::string word (std::size_t at) const { return std::string ((const char*) head + at, 4); }
    std::uint64_t number (std::size_t at, int bytes) const
    {
        // WAV numbers are little-endian, so the loop goes from the last byte to the first: 00 10
        // 00 00 reads as 4096.
        std::uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = value << 8 | head[at + (std::size_t) i];
        return value;
    }

    // What the header says the data holds, in bytes: the data chunk's
    // size, or for RF64 the ds64 chunk's 64-bit one.
    std::uint64_t dataBytes() const
    {
        std::uint64_t ds64Data = 0;
        // The chunks start at 12, after the file's id, its size and "WAVE". The condition keeps
        // each chunk's 8-byte head within the kept bytes; if no data chunk begins there, the
        // result is 0.
        for (std::size_t at = 12; at + 8 <= (std::size_t) kept;)
        {
            const auto size = number (at + 4, 4);
            if (word (at) == "ds64")
                ds64Data = number (at + 16, 8);
            // A 32-bit size of all ones marks a size held in ds64. That chunk comes before the
            // data, so its value has been read by now.
            if (word (at) == "data")
                return size == 0xFFFFFFFFu ? ds64Data : size;
            // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
            at += 8 + size + (size & 1);
        }
        return 0;
    }
};

// Writes `frames` of 7.1.4 through run's recorder; the header before and after closing.
std::pair<HeaderOnlyFile, HeaderOnlyFile> record (std::int64_t frames)
{
    constexpr int channels = 12, chunk = 1 << 16;
    HeaderOnlyFile file;
    auto io = HeaderOnlyFile::io();
    // Declared after `file`, so it is destroyed first and never outlives the object its callbacks
    // write to.
    host::WavOut wav;
    std::string error;
    EXPECT_TRUE (wav.open (io, &file, 48000, channels, error)) << error;
    const std::vector<float> block ((std::size_t) chunk * channels, 0.25f);
    // The last append is trimmed to what is left: 100000 frames go as 65536 and 34464.
    for (std::int64_t done = 0; done < frames; done += chunk)
        wav.append (block.data(), (int) std::min<std::int64_t> (chunk, frames - done));
    // A copy taken before finish, as closing may rewrite the header in `file`. It is cheap, since
    // the struct holds just 4096 bytes and two counters.
    const auto whileWriting = file;
    EXPECT_TRUE (wav.finish (error)) << error;
    return { whileWriting, file };
}
}

TEST (Recording, TheHeaderCountsTheFramesAsTheyAreWrittenAndPast4GiBTheFileIsRf64)
{
    constexpr std::uint64_t frameBytes = 12 * sizeof (float);
    struct Case
    {
        // At 48 bytes a frame the cases hold 2,304,000, 4,294,853,760 and 4,297,271,280 bytes of
        // data, against 4,294,967,296 in 4 GiB.
        std::int64_t frames;
        const char* kind;
    };
    // Just under and just over 4 GiB of 7.1.4 float: about 31 minutes at 48 kHz.
    const Case cases[] { { 48000, "RIFF" },
                         { (std::int64_t) (0xFFFF0000ull / frameBytes) - 1000, "RIFF" },
                         { (std::int64_t) (0x100000000ull / frameBytes) + 48000, "RF64" } };
    for (const auto& c : cases)
    {
        const auto [whileWriting, closed] = record (c.frames);
        std::printf (
            "  %lld frames: %s, %llu bytes of data in the header while writing, %llu once closed; file %lld bytes\n",
            (long long) c.frames, closed.word (0).c_str(), (unsigned long long) whileWriting.dataBytes(),
            (unsigned long long) closed.dataBytes(), (long long) closed.length);
        EXPECT_EQ (closed.word (0), c.kind) << c.frames;
        EXPECT_EQ (closed.word (8), "WAVE");
        EXPECT_EQ (whileWriting.dataBytes(), (std::uint64_t) c.frames * frameBytes)
            << "the header is true before the file is closed";
        EXPECT_EQ (closed.dataBytes(), (std::uint64_t) c.frames * frameBytes);
        // The subtraction is unsigned, so a header that claims more data than the file is long
        // wraps to a huge number and fails as well.
        EXPECT_LT ((std::uint64_t) closed.length - closed.dataBytes(), (std::uint64_t) HeaderOnlyFile::kept)
            << "the data is the file but its header";
    }
}
