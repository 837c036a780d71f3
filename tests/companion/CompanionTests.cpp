// The companion stand-in must behave as the plug-in requires of the real
// application, or the other tests prove nothing.
#include <gtest/gtest.h>

#if KESTRUNE_COMPANION_WAV
#include <sndfile.h>
#endif
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "MonitorShmHost.h"
#include "MoveIntoPlace.h"
#include "PlayLock.h"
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
    struct stat info = {};
    ASSERT_EQ (::stat (MonitorShmHost::defaultPath().c_str(), &info), 0);
    EXPECT_EQ (info.st_size, (off_t) regionBytes) << "a reader must never map a short file";
    EXPECT_GE ((std::uint64_t) info.st_blocks * 512u, (std::uint64_t) regionBytes)
        << "its storage allocated, not only its length: a sparse file faults on a full disk";
    EXPECT_EQ (info.st_nlink, 1u);
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    MonitorShmHost link;
    EXPECT_TRUE (link.open());
    EXPECT_TRUE (link.isActive());
}

// A full-length file with its storage, made beside `path` and moved there
// only if nothing is there yet.
static bool makeRegionFileAt (const std::string& path)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp (temporary.data());
    const bool made = fd >= 0 && sizeRegionFile (fd) && companion::moveIntoPlaceUnlessTaken (temporary, path);
    if (fd >= 0)
        ::close (fd);
    ::unlink (temporary.c_str());
    return made;
}

static std::uint32_t flagsAt (const std::string& path)
{
    RegionWriter look;
    return look.open (path, false) ? look.header()->flags.load() : ~0u;
}

TEST_F (Companion, MakesTheRegionAgainWhenThePathNamesNoneAndNeverReplacesAFile)
{
    const auto path = MonitorShmHost::defaultPath();
    RegionWriter writer;
    ASSERT_TRUE (writer.open());
    writer.stamp();
    ASSERT_EQ (::unlink (path.c_str()), 0);

    EXPECT_TRUE (writer.reopenIfReplaced()) << "a plug-in started now would wait for a file nobody makes";
    struct stat info = {};
    ASSERT_EQ (::stat (path.c_str(), &info), 0);
    EXPECT_EQ (info.st_size, (off_t) regionBytes);
    EXPECT_GE ((std::uint64_t) info.st_blocks * 512u, (std::uint64_t) regionBytes);
    EXPECT_EQ (info.st_nlink, 1u);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    EXPECT_FALSE (writer.reopenIfReplaced()) << "it is the file mapped now";

    // Whatever is at the path when the new file is ready stays there.
    const std::string temporary = path + ".other";
    ASSERT_EQ (::close (::open (temporary.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600)), 0);
    EXPECT_FALSE (companion::moveIntoPlaceUnlessTaken (temporary, path));
    struct stat after = {};
    ASSERT_EQ (::stat (path.c_str(), &after), 0);
    EXPECT_EQ (after.st_ino, info.st_ino);
    ::unlink (temporary.c_str());
}

TEST_F (Companion, ClearsAppLiveInTheFileItLeaves)
{
    const auto path = MonitorShmHost::defaultPath();
    MonitorShmHost first;
    ASSERT_TRUE (first.open());
    RegionWriter writer;
    ASSERT_TRUE (writer.open());
    writer.stamp();
    ASSERT_TRUE (first.appIsLive());

    // Another file takes the path: the writer moves to it. The new file is
    // live at once, so a plug-in follows it; the old one is fed until a
    // plug-in claims the new one, here none: for the bound.
    ASSERT_EQ (::rename (path.c_str(), (path + ".gone").c_str()), 0);
    ASSERT_TRUE (makeRegionFileAt (path));
    ASSERT_TRUE (writer.reopenIfReplaced());
    EXPECT_NE (flagsAt (path) & appLive, 0u) << "a plug-in follows a new file only when it is live";
    EXPECT_NE (first.header()->flags.load() & appLive, 0u) << "the old file is fed until the new one is claimed";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while ((first.header()->flags.load() & appLive) != 0 && std::chrono::steady_clock::now() < giveUp)
    {
        writer.reopenIfReplaced();
        writer.stamp();
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    EXPECT_EQ (first.header()->flags.load() & appLive, 0u)
        << "the plug-in on the file left must not wait out the window";
    EXPECT_FALSE (first.appIsLive());
    ::unlink ((path + ".gone").c_str());

    writer.stamp();
    ASSERT_NE (flagsAt (path) & appLive, 0u);
    writer.close();
    EXPECT_EQ (flagsAt (path) & appLive, 0u) << "nor the file it closes";
}

// The frame the test writes last lands on `channels`: a view of the file
// whose second page is the header again, so the copy itself changes the
// stride, as a plug-in changing its channel count in the middle of a write.
TEST (CompanionWriter, DropsWhatItWroteWhenTheChannelsChangedUnderIt)
{
    AliasedRegion region;
    ASSERT_TRUE (region.isOpen());
    auto* h = region.header();

    const auto onChannels = region.frameOnHeaderWord (offsetof (MonitorShmHeader, channels), 2);
    std::vector<float> frames ((onChannels + 1) * 2, 0.25f);
    const std::uint32_t newChannels = 6, capacity = ringFrames;
    std::memcpy (&frames[onChannels * 2], &newChannels, sizeof newChannels);
    std::memcpy (&frames[onChannels * 2 + 1], &capacity, sizeof capacity);

    RegionWriter writer;
    writer.attach (h);
    EXPECT_EQ (writer.append (frames.data(), onChannels + 1, 2), 0u);
    EXPECT_EQ (h->channels.load(), newChannels) << "the fixture changed the stride under the copy";
    EXPECT_EQ (h->writePos.load(), 0u)
        << "frames of the old stride published after the change are read with the new one";
    EXPECT_EQ (writer.append (frames.data(), 4, 2), 0u) << "nor does it append with the old stride afterwards";
    writer.close();
}

TEST_F (Companion, RefusesWhatThePlugInWouldRefuse)
{
    const auto path = MonitorShmHost::defaultPath();
    ASSERT_EQ (::symlink ("/tmp/kestrune-elsewhere", path.c_str()), 0);
    RegionWriter writer;
    EXPECT_FALSE (writer.open());
    // The link has to go first: with it still there, the O_CREAT open below would follow it and
    // create or open its target instead of an empty file at the path.
    removeRegionPath();

    // One assertion covers both calls: a failed open gives -1, and close (-1) fails too.
    ASSERT_EQ (::close (::open (path.c_str(), O_CREAT | O_RDWR, 0600)), 0);
    EXPECT_FALSE (writer.open (path, false)) << "an unsized file is not yet a region";
}

// A served region and a companion's writer of the pattern on it.
class ServedCompanion : public RegionTest
{
protected:
    // The link claims before the writer opens, so each test starts with a region that has a server
    // and a ring already described in its header.
    void SetUp() override
    {
        RegionTest::SetUp();
        ASSERT_TRUE (link.open());
        ASSERT_TRUE (writer.open());
    }

    MonitorShmHost link;
    RegionWriter writer;
    std::unique_ptr<Source> pattern = makePatternSource();
    // The tests on this fixture leave this false, so their plays end by the length given in the
    // options.
    std::atomic<bool> stop { false };
};

TEST_F (ServedCompanion, StaysWithinOneRingOfTheReaderAndAnnouncesItself)
{
    // Unpaced, the lead of 2048 does not limit the fill. Nothing moves readPos from 0, so writePos
    // is itself the fill level, and the ring's size is what stops the writer.
    const auto stats = play (writer, *pattern, { 0.2, 2048, true, false }, stop);

    auto& h = *link.header();
    EXPECT_EQ (h.writePos.load(), (std::uint64_t) ringFrames) << "unpaced, it fills the ring and no further";
    EXPECT_EQ (stats.framesWritten, (std::uint64_t) ringFrames);
    EXPECT_NE (h.flags.load() & appLive, 0u);
    // Both sides keep their bit in the same word, so the writer has to add appLive to what is
    // there; storing appLive alone would clear hostLive.
    EXPECT_NE (h.flags.load() & hostLive, 0u) << "the plug-in's bit is left alone";
    // Takes more than the flag: the companion's heartbeat must also be less than two seconds old,
    // so play has to stamp it and leave appLive set when it returns.
    EXPECT_TRUE (link.appIsLive());
}

TEST_F (ServedCompanion, PacedByTheFillLevelItTopsUpToItsLeadAndNoFurther)
{
    auto& h = *link.header();

    // No pull yet: the ring, since the first block may be far longer than
    // announced, and not a frame more however long it plays.
    play (writer, *pattern, { 0.3, 1000, true, true }, stop);
    EXPECT_EQ (h.writePos.load(), (std::uint64_t) ringFrames);

    // A pull of 512 that leaves 300, as after a stall of the writer: back
    // to the lead (a writer paced by the time owed would fill the ring and
    // keep it full).
    h.hostBlockSize.store (512);
    h.readPos.store (ringFrames - 300);
    play (writer, *pattern, { 0.1, 1000, true, true }, stop);
    EXPECT_EQ (h.writePos.load() - h.readPos.load(), 1000u);
    EXPECT_EQ (h.writePos.load(), ringFrames + 700u) << "appended after what was there, not over it";
}

// A claim zero-fills the file and then stores `flags` = 1, which erases an
// appLive the writer set in answer to the zero-fill: the writer sets it again
// and takes it for the same claim.
TEST_F (ServedCompanion, SetsAppLiveAgainWhenTheClaimsStoreOfFlagsErasedIt)
{
    auto& h = *link.header();
    std::vector<float> frames (200 * 2, 0.5f);
    ASSERT_EQ (writer.append (frames.data(), 100, 2), 100u);
    EXPECT_EQ (h.flags.load() & appLive, 0u) << "a writer that never announced itself does not by writing";
    writer.stamp();
    ASSERT_EQ (writer.append (frames.data(), 100, 2), 100u);

    // The claim's zero-fill, as another instance's take-over begins.
    h.flags.store (0);
    h.appHeartbeatNs.store (0);
    h.writePos.store (0);
    h.readPos.store (0);
    EXPECT_TRUE (writer.claimNoticed());
    writer.stamp();
    // Its store of `flags`, after the zero-fill.
    h.flags.store (hostLive);
    EXPECT_FALSE (writer.claimNoticed()) << "the same claim, not a second";
    EXPECT_EQ (writer.append (frames.data(), 100, 2), 100u);
    EXPECT_NE (h.flags.load() & appLive, 0u) << "appLive set again while it writes";
    EXPECT_NE (h.flags.load() & hostLive, 0u);
}

// Hands the region from one link to another under a running writer. The writer must first reach
// its lead under the old server, or a start from zero after the claim would look the same as a
// first start.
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
    // A length of 0 makes the player run until stop is set. The thread fills stats by reference,
    // so stats may be read only after the join.
    std::thread player ([&] { stats = play (writer, *pattern, { 0, 512, true, true }, stop); });

    // The header comes from the link standing by, which maps the same file. The reference
    // therefore outlives the first link and shows the writer's progress both before and after the
    // claim.
    auto& h = *second.header();
    // Paced by the fill level, with no reader it stops at its lead.
    while (h.writePos.load() < 512)
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    // Destroying the server gives up its lock; until then the take-over below would be refused.
    first.reset();
    ASSERT_TRUE (second.tryTakeOver());
    // Within a few of its ticks the writer notices, announces itself again and refills from 0.
    // Bounded generously, so that only a writer that never notices fails.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    // A claim leaves hostLive as the one flag set, so appIsLive cannot be answered by the
    // announcement made to the first server; it turns true once the writer has announced itself
    // again.
    while (! second.appIsLive() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    stop = true;
    player.join();

    EXPECT_GE (stats.claimsSeen, 1u);
    EXPECT_TRUE (second.appIsLive());
    // Read after the join, when the writer has stopped, so one value serves the bounds and the
    // index below. Zero would make written - 1 wrap around, and more than ringFrames would index
    // past the ring, as no modulo is applied.
    const auto written = h.writePos.load();
    ASSERT_GT (written, 0u);
    ASSERT_LE (written, (std::uint64_t) ringFrames);
    const float* ring = second.samples();
    EXPECT_EQ (ring[0], patternSample (0, 0)) << "the first frame after the claim is position 0";
    // Frames are interleaved in pairs: with 512 written, this is ring[1023], the second channel of
    // frame 511. Together with the first sample it shows that the refill counted positions from 0
    // to its end.
    EXPECT_EQ (ring[(written - 1) * 2 + 1], patternSample (written - 1, 1));
}

TEST (CompanionPlayLock, ASecondPlayerIsRefusedNamingTheFirstAndAPlantedLockIsNotTrusted)
{
    const std::string regionPath = "/tmp/kestrune-play-lock-test-" + std::to_string (::getpid()) + ".shm";
    const auto lockPath = PlayLock::pathFor (regionPath);
    std::string error;
    {
        PlayLock first, second;
        ASSERT_TRUE (first.acquire (regionPath, error)) << error;
        EXPECT_FALSE (second.acquire (regionPath, error));
        EXPECT_NE (error.find ("another kestrune-companion play (process " + std::to_string (::getpid()) + ")"),
                   std::string::npos)
            << error;
        first.release();
        EXPECT_TRUE (second.acquire (regionPath, error)) << "a released lock is free again: " << error;
    }
    ASSERT_EQ (::unlink (lockPath.c_str()), 0);

    struct Planted
    {
        const char* what;
        int (*make) (const char*);
    };
    const Planted planted[] = {
        { "a symbolic link", [] (const char* at) { return ::symlink ("/tmp/kestrune-elsewhere", at); } },
        { "a FIFO", [] (const char* at) { return ::mkfifo (at, 0600); } },
        { "a folder", [] (const char* at) { return ::mkdir (at, 0700); } },
    };
    for (const auto& p : planted)
    {
        SCOPED_TRACE (p.what);
        ASSERT_EQ (p.make (lockPath.c_str()), 0);
        PlayLock lock;
        EXPECT_FALSE (lock.acquire (regionPath, error)) << "the open must neither follow, block nor accept it";
        EXPECT_NE (error.find (lockPath), std::string::npos) << error;
        ASSERT_EQ (::remove (lockPath.c_str()), 0);
    }
}

TEST (CompanionSources, AToneAtOrAboveHalfTheRateNamesItsAlias)
{
    const struct
    {
        double hertz;
        std::uint32_t rate;
        const char* loss;
    } cases[] = {
        { 5000, 8000,
          "the tone's 5000 Hz is above the host's Nyquist frequency (4000 Hz at 8000 Hz): it aliases to 3000 Hz" },
        { 15000, 8000,
          "the tone's 15000 Hz is above the host's Nyquist frequency (4000 Hz at 8000 Hz): it aliases to 1000 Hz" },
        { 3999, 8000, "" },
        { 440, 48000, "" },
        { 20000, 0, "" }, // no rate published: the player renders at 48 kHz
    };
    for (const auto& c : cases)
        EXPECT_EQ (makeToneSource (c.hertz)->lossAt (c.rate, 2), c.loss) << c.hertz << " Hz at " << c.rate;
}

#if KESTRUNE_COMPANION_WAV
TEST (CompanionSources, AWavFileOfAnotherRateKeepsItsPitchThroughRateAndChannelChanges)
{
#if ! KESTRUNE_COMPANION_RESAMPLE
    GTEST_SKIP() << resamplerUnavailable;
#endif
    const std::string file = "/tmp/kestrune-companion-rate-" + std::to_string (::getpid()) + ".wav";
    constexpr double hertz = 441.0;
    SF_INFO info {};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* out = sf_open (file.c_str(), SFM_WRITE, &info);
    ASSERT_NE (out, nullptr);
    std::vector<float> tone (44100);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * (float) std::sin (6.283185307179586 * hertz * (double) i / 44100.0);
    sf_writef_float (out, tone.data(), (sf_count_t) tone.size());
    sf_close (out);

    std::string error;
    auto source = makeWavSource (file, error);
    ::unlink (file.c_str());
    ASSERT_NE (source, nullptr) << error;

    // The published rate and channel count change while it plays; each time
    // the tone stays at its pitch, by zero crossings over half a second.
    struct Step
    {
        std::uint32_t rate, stride;
    };
    std::uint64_t position = 0;
    for (const auto& step : { Step { 48000, 2 }, Step { 96000, 2 }, Step { 22050, 6 }, Step { 48000, 1 } })
    {
        SCOPED_TRACE (step.rate);
        const auto frames = step.rate / 2;
        std::vector<float> rendered ((std::size_t) frames * step.stride);
        for (std::uint32_t done = 0; done < frames; done += 1000)
        {
            const auto run = std::min<std::uint32_t> (1000, frames - done);
            source->render (rendered.data() + (std::size_t) done * step.stride, position + done, run, step.stride,
                            step.rate);
        }
        position += frames;
        std::size_t crossings = 0;
        const std::size_t settle = 512; // past the resampler's start
        for (std::size_t j = settle + 1; j < frames; ++j)
            crossings += (rendered[(j - 1) * step.stride] < 0.0f) != (rendered[j * step.stride] < 0.0f);
        const double heard = (double) crossings / 2.0 / ((double) (frames - settle - 1) / step.rate);
        std::printf ("  %u Hz, %u channels: %.1f Hz by zero crossings\n", step.rate, step.stride, heard);
        EXPECT_NEAR (heard, hertz, 5.0);
        for (std::uint32_t k = 1; k < step.stride; ++k)
            EXPECT_EQ (rendered[(std::size_t) (frames - 1) * step.stride + k],
                       rendered[(std::size_t) (frames - 1) * step.stride])
                << "a mono file feeds every channel";
    }
}

TEST (CompanionSources, AWavFileFeedsTheRingChannelsInOrder)
{
    // What the host drops is said; a narrower or mono file loses nothing.
    struct Case
    {
        int fileChannels;
        std::uint32_t stride;
        const char* loss;
    };
    for (const auto& c : { Case { 2, 4, "" }, Case { 1, 3, "" },
                           Case { 3, 2, "the host takes 2 of the file's 3 channels: channel 3 is dropped" },
                           Case { 12, 2, "the host takes 2 of the file's 12 channels: channels 3 to 12 are dropped" } })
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
                                   : k < (std::uint32_t) c.fileChannels
                                       ? samples[frame * (std::uint32_t) c.fileChannels + k]
                                       : 0.0f;
                ASSERT_EQ (rendered[j * c.stride + k], want) << "frame " << j << " channel " << k;
            }
        EXPECT_EQ (source->lossAt (48000, c.stride), c.loss);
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

// One block of the serving plug-in as it stores it: the block's length, then
// the frames it took, then the underruns.
static void pullBlock (MonitorShmHeader& h, std::uint32_t block)
{
    h.hostBlockSize.store (block);
    const auto write = h.writePos.load(), read = h.readPos.load();
    const auto taken = std::min<std::uint64_t> (bufferedFrames (write, read), block);
    h.readPos.store (read + taken, std::memory_order_release);
    if (taken < block)
        h.underrunCount.fetch_add ((std::uint32_t) (block - taken));
}

// The lead covers the block pulled: a reader that takes a block at once
// from a ring topped up to less plays the rest as silence.
TEST_F (ServedCompanion, TheLeadCoversTheLargestBlockPulledAndSaysSo)
{
    auto& h = *link.header();
    const struct
    {
        std::vector<std::uint32_t> blocks;
        std::uint32_t lead, buffered;
        bool raised, unservable;
    } cases[] = {
        { { 512 }, 2048, 2048, false, false }, // the lead covers it
        { { 2048 }, 2048, 2048, false, false }, // a block of the lead is enough
        { { 4096 }, 2048, 4096, true, false },       { { 4096 }, 6000, 6000, false, false }, // a larger lead stays
        { { 8192 }, 2048, 8192, true, false }, // at most the ring
        { { 16384 }, 2048, 8192, true, true }, // more than the ring holds
        { { 2048, 4096 }, 2048, 4576, true, false }, // blocks that vary may grow: 10 ms more
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.blocks.back());
        h.writePos.store (0);
        h.readPos.store (0);
        h.hostSampleRate.store (48000);
        h.hostBlockSize.store (1024); // the preparation's announcement
        RegionWriter fresh;
        ASSERT_TRUE (fresh.open());
        bool raised = false, unservable = false;
        // A pull at each of the first ticks, then of the last block until
        // the ring the writer filled before the first pull has drained; a
        // few ticks later, whatever the machine's speed, it stops.
        PlayerOptions options { 0, c.lead, true, true };
        std::size_t ticks = 0;
        const std::size_t pulls = c.blocks.size() + ringFrames / c.blocks.back() + 1;
        stop = false;
        options.onTick = [&] (const PlayerState&)
        {
            if (ticks < pulls)
                pullBlock (h, c.blocks[std::min (ticks, c.blocks.size() - 1)]);
            stop = ++ticks == pulls + 3;
        };
        options.onEvent = [&] (const PlayerEvent& e)
        {
            raised |= e.kind == PlayerEvent::Kind::leadRaised;
            unservable |= e.kind == PlayerEvent::Kind::unservable;
            if (e.kind == PlayerEvent::Kind::leadRaised)
            {
                EXPECT_NE (e.text.find ("lead raised to " + std::to_string (c.buffered) + " frames"), std::string::npos)
                    << e.text;
            }
        };
        const auto stats = play (fresh, *pattern, options, stop);
        // One pull, then no reader: the writer tops up to the lead it chose and stops there.
        EXPECT_EQ (h.writePos.load() - h.readPos.load(), c.buffered);
        EXPECT_EQ (stats.leadFrames, c.buffered);
        EXPECT_EQ (raised, c.raised);
        EXPECT_EQ (unservable, c.unservable);
    }
}

// JUCE's AAX layer announces 1024 frames at preparation whatever the host
// runs; the blocks that arrive say what the plug-in really pulls.
TEST_F (ServedCompanion, SaysTheFormatOnceWithTheBlockPulledNotTheOneAnnounced)
{
    auto& h = *link.header();
    h.hostSampleRate.store (44100);
    h.hostBlockSize.store (1024);
    std::vector<PlayerEvent> events;
    PlayerOptions options { 0, 256, true, true };
    options.onEvent = [&] (const PlayerEvent& e) { events.push_back (e); };
    int ticks = 0;
    options.onTick = [&] (const PlayerState&)
    {
        pullBlock (h, 64);
        stop = ++ticks == 20;
    };
    const auto stats = play (writer, *pattern, options, stop);
    ASSERT_EQ (events.size(), 1u) << events.back().text;
    EXPECT_EQ (events[0].kind, PlayerEvent::Kind::format);
    EXPECT_NE (events[0].text.find ("44100 Hz, " + std::to_string (h.channels.load()) + " channels (block 64 frames)"),
               std::string::npos)
        << events[0].text;
    EXPECT_EQ (stats.leadFrames, 256u) << "a lead of four blocks needs no raise for an announcement";
}

TEST_F (Companion, SaysNothingServesInsteadOfTheFormatARunThatEndedLeft)
{
    {
        MonitorShmHost ended;
        ASSERT_TRUE (ended.open());
        ended.header()->hostSampleRate.store (96000);
        ended.header()->hostBlockSize.store (512);
        ended.header()->readPos.store (100); // as its last pull left it
    }
    RegionWriter writer;
    ASSERT_TRUE (writer.open());
    auto pattern = makePatternSource();
    std::atomic<bool> stop { false };
    std::vector<std::string> said;
    PlayerOptions options { 0, 512, true, true };
    options.onEvent = [&] (const PlayerEvent& e) { said.push_back (e.text); };
    int ticks = 0;
    options.onTick = [&] (const PlayerState&) { stop = ++ticks == 10; };
    play (writer, *pattern, options, stop);
    ASSERT_EQ (said.size(), 1u) << said.back();
    EXPECT_NE (said[0].find ("no plug-in serves the region"), std::string::npos) << said[0];
}

// Every tool names the check a file fails in the same words: the region
// contract's, on each kind of thing that can sit at the path.
TEST (RegionFileCheck, NamesTheFirstCheckTheFileFails)
{
    const std::string path = "/tmp/kestrune-check-" + std::to_string (::getpid()) + ".shm";
    const std::string other = path + ".other";
    auto plainFile = [&] (off_t size)
    {
        const int fd = ::open (path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        const bool made = fd >= 0 && ::ftruncate (fd, size) == 0;
        if (fd >= 0)
            ::close (fd);
        return made ? 0 : -1;
    };
    const struct
    {
        const char* what;
        std::function<int()> make;
        RegionRefusal refusal;
        std::string why;
    } cases[] = {
        { "nothing", [] { return 0; }, RegionRefusal::missing, "missing" },
        { "a link", [&] { return ::symlink ("/tmp/kestrune-elsewhere", path.c_str()); }, RegionRefusal::symbolicLink,
          "a symbolic link" },
        { "a folder", [&] { return ::mkdir (path.c_str(), 0700); }, RegionRefusal::folder, "a folder" },
        { "a FIFO", [&] { return ::mkfifo (path.c_str(), 0600); }, RegionRefusal::fifo, "a FIFO" },
        { "a second link",
          [&] { return plainFile ((off_t) regionBytes) == 0 ? ::link (path.c_str(), other.c_str()) : -1; },
          RegionRefusal::moreThanOneLink, "a file with 2 links" },
        { "a short file", [&] { return plainFile (4096); }, RegionRefusal::shorterThanRegion,
          "shorter than the region (4096 of 524544 bytes)" },
        { "an unsized file", [&] { return plainFile (0); }, RegionRefusal::shorterThanRegion,
          "shorter than the region (0 of 524544 bytes)" },
        { "a region", [&] { return plainFile ((off_t) regionBytes); }, RegionRefusal::none, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_EQ (c.make(), 0) << std::strerror (errno);
        const auto check = checkRegionFile (path);
        EXPECT_EQ (check.refusal, c.refusal);
        EXPECT_EQ (check.why, c.why);
        ::remove (path.c_str());
        ::remove (other.c_str());
    }
}
