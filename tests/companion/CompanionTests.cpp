// The companion stand-in must behave as the plug-in requires of the real
// application, or the other tests prove nothing.
#include <gtest/gtest.h>

#if KESTRUNE_COMPANION_WAV
 #include <sndfile.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "MonitorShmHost.h"
#include "Player.h"
#include "RegionFixture.h"
#include "RegionWriter.h"
#include "TestPattern.h"

using namespace kestrune;
using namespace kestrune::companion;
using namespace kestrune::test;

using Companion = RegionTest;

TEST_F (Companion, CreatesAFullLengthFileThatAPlugInThenClaims)
{
    RegionWriter writer;
    ASSERT_TRUE (writer.open());
    struct stat info {};
    ASSERT_EQ (::stat (MonitorShmHost::defaultPath().c_str(), &info), 0);
    EXPECT_EQ (info.st_size, (off_t) regionBytes) << "a reader must never map a short file";
    EXPECT_EQ (info.st_nlink, 1u);
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    MonitorShmHost link;
    EXPECT_TRUE (link.open());
    EXPECT_TRUE (link.isActive());
}

TEST_F (Companion, RefusesWhatThePlugInWouldRefuse)
{
    const auto path = MonitorShmHost::defaultPath();
    ASSERT_EQ (::symlink ("/tmp/kestrune-elsewhere", path.c_str()), 0);
    RegionWriter writer;
    EXPECT_FALSE (writer.open());
    removeRegionPath();

    ASSERT_EQ (::close (::open (path.c_str(), O_CREAT | O_RDWR, 0600)), 0);
    EXPECT_FALSE (writer.open (path, false)) << "an unsized file is not yet a region";
}

TEST_F (Companion, StaysWithinOneRingOfTheReaderAndAnnouncesItself)
{
    MonitorShmHost link;
    ASSERT_TRUE (link.open());
    RegionWriter writer;
    ASSERT_TRUE (writer.open());
    auto pattern = makePatternSource();
    std::atomic<bool> stop { false };
    const auto stats = play (writer, *pattern, { 0.2, 2048, true, false }, stop);

    auto& h = *link.header();
    EXPECT_EQ (h.writePos.load(), (std::uint64_t) ringFrames) << "unpaced, it fills the ring and no further";
    EXPECT_EQ (stats.framesWritten, (std::uint64_t) ringFrames);
    EXPECT_NE (h.flags.load() & appLive, 0u);
    EXPECT_NE (h.flags.load() & hostLive, 0u) << "the plug-in's bit is left alone";
    EXPECT_TRUE (link.appIsLive());
}

TEST_F (Companion, StartsAgainFromZeroAfterAClaim)
{
    auto first = std::make_unique<MonitorShmHost>();
    ASSERT_TRUE (first->open());
    MonitorShmHost second;
    ASSERT_TRUE (second.open());

    RegionWriter writer;
    ASSERT_TRUE (writer.open());
    auto pattern = makePatternSource();
    std::atomic<bool> stop { false };
    PlayerStats stats;
    std::thread player ([&] { stats = play (writer, *pattern, { 0, 512, true, true }, stop); });

    auto& h = *second.header();
    while (h.writePos.load() < 2000)
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    first.reset();
    ASSERT_TRUE (second.tryTakeOver());
    // Within a few of its ticks the writer notices, announces itself again and refills from 0.
    // Bounded generously, so that only a writer that never notices fails.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (! second.appIsLive() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    stop = true;
    player.join();

    EXPECT_GE (stats.claimsSeen, 1u);
    EXPECT_TRUE (second.appIsLive());
    const auto written = h.writePos.load();
    ASSERT_GT (written, 0u);
    ASSERT_LE (written, (std::uint64_t) ringFrames);
    const float* ring = second.samples();
    EXPECT_EQ (ring[0], patternSample (0, 0)) << "the first frame after the claim is position 0";
    EXPECT_EQ (ring[(written - 1) * 2 + 1], patternSample (written - 1, 1));
}

#if KESTRUNE_COMPANION_WAV
TEST (CompanionSources, AWavFileFeedsTheRingChannelsInOrder)
{
    struct Case { int fileChannels; std::uint32_t stride; };
    for (const auto& c : { Case { 2, 4 }, Case { 1, 3 }, Case { 3, 2 } })
    {
        SCOPED_TRACE (c.fileChannels);
        const std::string file = "/tmp/kestrune-companion-test-" + std::to_string (::getpid()) + ".wav";
        SF_INFO info {};
        info.samplerate = 48000;
        info.channels = c.fileChannels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* out = sf_open (file.c_str(), SFM_WRITE, &info);
        ASSERT_NE (out, nullptr);
        std::vector<float> samples (10 * (std::size_t) c.fileChannels);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = (float) i / 64.0f;
        sf_writef_float (out, samples.data(), 10);
        sf_close (out);

        std::string error;
        auto source = makeWavSource (file, error);
        ::unlink (file.c_str());
        ASSERT_NE (source, nullptr) << error;

        std::vector<float> rendered (12 * c.stride);
        source->render (rendered.data(), 3, 12, c.stride, 48000);
        for (std::uint32_t j = 0; j < 12; ++j)
            for (std::uint32_t k = 0; k < c.stride; ++k)
            {
                const auto frame = (3 + j) % 10; // the file loops
                const float want = c.fileChannels == 1 ? samples[frame]
                                 : k < (std::uint32_t) c.fileChannels ? samples[frame * (std::uint32_t) c.fileChannels + k] : 0.0f;
                ASSERT_EQ (rendered[j * c.stride + k], want) << "frame " << j << " channel " << k;
            }
    }

    std::string error;
    EXPECT_EQ (makeWavSource ("/tmp/kestrune-no-such-file.wav", error), nullptr);
    EXPECT_FALSE (error.empty());
}
#else
TEST (CompanionSources, WithoutLibsndfileAWavFileIsRefusedWithTheReason)
{
    std::string error;
    EXPECT_EQ (makeWavSource ("/tmp/kestrune-any.wav", error), nullptr);
    EXPECT_EQ (error, wavUnavailable);
}
#endif
