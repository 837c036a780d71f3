// An offline (AudioSuite) pass, as a host runs one over a selection: an
// instance whose controller says it is AudioSuite, the offline
// notifications, its private fields reset, then blocks as fast as they
// return. Beside a real-time instance that serves it must leave the region
// alone; with none serving it is a full instance for its short life.
#include "AaxTestSupport.h"

#include "aax/OfflinePass.h"
#include "aax/Playback.h"
#include "Player.h"
#include "RegionFixture.h"
#include "TestPattern.h"

#include <cstdio>
#include <thread>

using namespace kestrune;
using namespace kestrune::companion;
using namespace kestrune::test;

namespace
{
std::unique_ptr<aax::Instance> offlineInstance (AAX_EStemFormat format, int maxBlock)
{
    aax::InstanceSetup setup;
    setup.stemFormat = format;
    setup.maxBlock = maxBlock;
    setup.audioSuite = true;
    return makeInstance (setup);
}

std::uint64_t silentFrames (const std::vector<std::vector<float>>& track, std::size_t from = 0)
{
    std::uint64_t silent = 0;
    for (std::size_t j = from; ! track.empty() && j < track[0].size(); ++j)
    {
        bool quiet = true;
        for (const auto& channel : track)
            quiet = quiet && std::equal_to<float>() (channel[j], 0.0f);
        silent += quiet;
    }
    return silent;
}

// What a serving instance publishes and a standing-by one must leave
// alone. The heartbeat is not among them: the server's own 8 Hz timer
// goes on stamping it while its audio is stopped.
struct Published
{
    std::uint32_t channels, block, underruns;
    std::uint64_t readPos;
    bool operator== (const Published& o) const
    {
        return channels == o.channels && block == o.block && underruns == o.underruns && readPos == o.readPos;
    }
};

Published published (RegionView& view)
{
    auto& h = view.header();
    return { h.channels.load(), h.hostBlockSize.load(), h.underrunCount.load(), h.readPos.load() };
}
}

using OfflinePass = RegionTest;

TEST_F (OfflinePass, WithNoneServingItClaimsPublishesItsBlockPlaysWhatIsBufferedThenUnderruns)
{
    constexpr int block = 1024;
    constexpr std::uint32_t buffered = 8192;
    auto instance = offlineInstance (AAX_eStemFormat_Stereo, block);
    ASSERT_NE (instance, nullptr);
    RegionView view;
    ASSERT_TRUE (view.isOpen()) << "the offline instance claimed the region";

    std::vector<std::vector<float>> track;
    std::uint64_t underrunsAfterFirst = 0;
    std::vector<AAX_Result> answers;
    {
        aax::OfflinePass pass (*instance);
        pass.process (block, &track); // publishes the layout the companion writes
        EXPECT_EQ (view.header().hostBlockSize.load(), (std::uint32_t) block) << "it publishes its own block size";
        EXPECT_EQ (view.header().channels.load(), 2u);
        underrunsAfterFirst = view.header().underrunCount.load();

        RegionWriter writer;
        ASSERT_TRUE (writer.open());
        std::vector<float> interleaved ((std::size_t) buffered * writer.stride());
        makePatternSource()->render (interleaved.data(), writer.appendPosition(), buffered, writer.stride(), 48000);
        ASSERT_EQ (writer.append (interleaved.data(), buffered, writer.stride()), buffered);
        for (int k = 0; k < 3 * (int) buffered / block; ++k)
            pass.process (block, &track);
        answers = pass.answers();
    }
    for (std::size_t k = 0; k < answers.size(); ++k)
        EXPECT_EQ (answers[k], AAX_SUCCESS) << "notification " << k;

    // The first block found the ring empty; then the buffered frames, then nothing.
    const auto check = checkTrack (track, { 0, 1 });
    std::printf ("  offline pass alone: %llu frames, %llu played, %llu silent, the region counts %u underruns\n",
                 (unsigned long long) check.frames, (unsigned long long) check.played,
                 (unsigned long long) check.silent, view.header().underrunCount.load());
    EXPECT_EQ (check.played, buffered) << "it plays every buffered frame";
    EXPECT_EQ (check.wrong, 0u);
    EXPECT_EQ (check.gaps, 0u);
    EXPECT_EQ (silentFrames (track, 0) - silentFrames (track, block), (std::uint64_t) block)
        << "the first block is silent";
    EXPECT_EQ (silentFrames (track, block + buffered), track[0].size() - block - buffered)
        << "the buffered frames come in its first blocks after the write, then underruns";
    EXPECT_EQ ((std::uint64_t) view.header().underrunCount.load() - underrunsAfterFirst,
               check.silent - (std::uint64_t) block)
        << "every silent frame after the first block is counted";
}

TEST_F (OfflinePass, BesideAServingInstanceItLeavesTheRegionToIt)
{
    auto server = makeInstance (AAX_eStemFormat_Stereo, 48000, 128);
    ASSERT_NE (server, nullptr);
    const std::int64_t keep = 48000 * 60;
    aax::Playback audio ({ server.get() }, pacedUntilStopped (128, keep));
    audio.start();
    auto companion = std::make_unique<PatternCompanion>();
    RegionView view;
    ASSERT_TRUE (view.isOpen());
    ASSERT_TRUE (aax::waitUntil ([&] { return view.header().readPos.load() > 4800; }, 30000)) << "the server plays";

    auto offline = offlineInstance (AAX_eStemFormat_5_1, 1024);
    ASSERT_NE (offline, nullptr);
    std::vector<std::vector<float>> offlineTrack;

    // While the server's blocks run: the server's layout and block stay
    // published, and the server's track (checked below) loses no frame.
    const auto serverFramesBefore = audio.framesPlayed();
    const auto readBefore = view.header().readPos.load();
    {
        aax::OfflinePass pass (*offline);
        for (int k = 0; k < 200; ++k)
        {
            pass.process (1024, &offlineTrack);
            ASSERT_EQ (view.header().channels.load(), 2u) << "block " << k;
            ASSERT_EQ (view.header().hostBlockSize.load(), 128u) << "block " << k;
        }
    }
    const auto serverFramesDuring = audio.framesPlayed() - serverFramesBefore;
    const auto readDuring = view.header().readPos.load() - readBefore;
    std::printf ("  beside the server: the offline pass ran 204800 frames while the server played %lld and read %llu\n",
                 (long long) serverFramesDuring, (unsigned long long) readDuring);
    EXPECT_LE (readDuring, (std::uint64_t) serverFramesDuring + 128) << "only the server reads the ring";

    // With the server's audio stopped (it still holds the region): an
    // offline pass changes nothing of what it published.
    audio.stop();
    companion.reset();
    const auto still = published (view);
    {
        aax::OfflinePass pass (*offline);
        for (int k = 0; k < 50; ++k)
            pass.process (1024, &offlineTrack);
    }
    EXPECT_TRUE (published (view) == still) << "channels, block, underruns and read position are the server's";

    EXPECT_EQ (silentFrames (offlineTrack), offlineTrack[0].size()) << "a standing-by offline instance plays silence";
    const auto check = checkTrack (audio.captured(), { 0, 1 });
    std::printf ("  the server's track: %llu frames, %llu played, %llu silent, %llu wrong, %llu gaps\n",
                 (unsigned long long) check.frames, (unsigned long long) check.played,
                 (unsigned long long) check.silent, (unsigned long long) check.wrong, (unsigned long long) check.gaps);
    EXPECT_EQ (check.wrong, 0u);
    EXPECT_EQ (check.gaps, 0u) << "the offline instance took no frame of the server's";
    EXPECT_GT (check.played, 4800u);
}
