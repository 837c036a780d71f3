// What a host does around the audio of a session: it may split the instance
// vector of one process procedure across audio threads (AAX_Callbacks.h),
// and it tells its plug-ins what happens (track names, transport, session,
// offline and side-chain events). Neither may cost a frame or touch the region.
#include "AaxTestSupport.h"

#include "aax/HostString.h"
#include "aax/Playback.h"
#include "Player.h"
#include "RegionFixture.h"
#include "TestPattern.h"

#include <AAX_TransportTypes.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace kestrune;
using namespace kestrune::companion;
using namespace kestrune::test;

namespace
{

// Tells a standing-by instance's track from the server's: one sample other than zero is enough to
// return false. A track without channels or samples counts as silent.
bool silent (const std::vector<std::vector<float>>& track)
{
    for (const auto& channel : track)
        for (auto sample : channel)
            if (std::not_equal_to<float>() (sample, 0.0f))
                return false;
    return true;
}
}

using ParallelAudioThreads = RegionTest;

TEST_F (ParallelAudioThreads, InstancesOfOneComponentSplitAcrossTwoThreadsOneServesEveryFrameRight)
{
    // The frame count must be a multiple of the block: 48000 / 128 is 375 whole blocks. With a
    // remainder the last block would run past the total and the exact frame check at the end would
    // fail.
    constexpr int instanceCount = 4, block = 128;
    constexpr std::int64_t frames = 48000; // a second per thread, at real-time pace
    std::vector<std::unique_ptr<aax::Instance>> owned;
    for (int i = 0; i < instanceCount; ++i)
    {
        // The order of creation matters. Number 0 is made while nothing holds the region and
        // claims it, which the check of the serving index relies on.
        owned.push_back (makeInstance (AAX_eStemFormat_Stereo, 48000, block));
        ASSERT_NE (owned.back(), nullptr);
    }
    // The split only stands for one host vector if the instances share a procedure; with different
    // ones the threads would not run the same code side by side.
    ASSERT_EQ (owned[0]->processProc(), owned[1]->processProc()) << "one component, one process procedure";
    PatternCompanion companion;
    RegionView view;
    ASSERT_TRUE (view.isOpen());

    // Thread k calls the procedure with every other instance's context, as a
    // host that splits one vector in two; both at once, neither waits for the other.
    std::vector<std::vector<std::vector<float>>> tracks (instanceCount);
    // Called with 0 it takes instances 0 and 2, with 1 it takes 1 and 3. The outer track vector
    // has its full size before the threads start and each thread writes only its own elements, so
    // no lock is needed.
    auto audioThread = [&] (int first)
    {
        std::vector<aax::Instance*> mine;
        for (int i = first; i < instanceCount; i += 2)
            mine.push_back (owned[(std::size_t) i].get());
        // Each thread has its own context vector, reused from block to block; sharing one would
        // let the two threads overwrite each other's pointers.
        std::vector<void*> contexts;
        contexts.reserve (mine.size());
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t played = 0; played < frames; played += block)
        {
            aax::runCycle (mine, block, contexts);
            for (auto* instance : mine)
            {
                // Looks up the instance's index in the owning vector so that its output lands in
                // the track of the same number. Both threads only read that vector.
                auto& track = tracks[(std::size_t) (
                    std::find_if (owned.begin(), owned.end(), [&] (auto& o) { return o.get() == instance; })
                    - owned.begin())];
                track.resize (2);
                // The output is copied after each cycle, as the next one writes its own block
                // there.
                for (int ch = 0; ch < 2; ++ch)
                    track[(std::size_t) ch].insert (track[(std::size_t) ch].end(), instance->output (ch),
                                                    instance->output (ch) + block);
            }
            // The deadline is counted from the start and not from the last wake-up, so late
            // wake-ups and rounding do not add up. The first block is due after 128 * 1000000 /
            // 48000 = 2666 microseconds, the second after 5333.
            std::this_thread::sleep_until (start + std::chrono::microseconds ((played + block) * 1000000 / 48000));
        }
    };
    std::thread a (audioThread, 0), b (audioThread, 1);
    // Both threads must have ended before the tracks are read below, as nothing else orders their
    // writes before those reads.
    a.join();
    b.join();

    // The index keeps the last track with sound and the counter says how many there were. The
    // assertion on the counter comes first, so the index is neither -1 nor one of several when it
    // is used.
    int serving = -1, servers = 0;
    for (int i = 0; i < instanceCount; ++i)
        if (! silent (tracks[(std::size_t) i]))
        {
            serving = i;
            ++servers;
        }
    ASSERT_EQ (servers, 1) << "exactly one instance serves";
    EXPECT_EQ (serving, 0) << "the first made claimed the region";
    const auto check = checkTrack (tracks[(std::size_t) serving], { 0, 1 });
    std::printf ("  two audio threads, %d instances: instance %d served, %llu of %llu frames played, %llu silent, %llu "
                 "wrong, %llu gaps\n",
                 instanceCount, serving, (unsigned long long) check.played, (unsigned long long) check.frames,
                 (unsigned long long) check.silent, (unsigned long long) check.wrong, (unsigned long long) check.gaps);
    EXPECT_EQ (check.frames, (std::uint64_t) frames);
    EXPECT_EQ (check.wrong, 0u);
    EXPECT_EQ (check.gaps, 0u);
    EXPECT_GT (check.played, 0u);
    // Each of the three standing-by instances delivers 48000 silent frames. Had any of them
    // counted its own, the total would exceed the silence found in the server's track.
    EXPECT_EQ ((std::uint64_t) view.header().underrunCount.load(), check.silent)
        << "the server counts its own silence, nobody else's";
}

using SessionNotifications = RegionTest;

TEST_F (SessionNotifications, AreAnsweredWithoutEffectOnTheAudioOrTheRegion)
{
    auto instance = makeInstance (AAX_eStemFormat_Stereo, 48000, 128);
    ASSERT_NE (instance, nullptr);
    // Room for 2880000 frames, a minute at 48 kHz. The capture has to hold the whole run, because
    // the last check compares its silent frames with the region's count, which goes on whether
    // frames are kept or not.
    const std::int64_t keep = 48000 * 60;
    aax::Playback audio ({ instance.get() }, pacedUntilStopped (128, keep));
    audio.start();
    PatternCompanion companion;
    RegionView view;
    ASSERT_TRUE (view.isOpen());
    // Waits until more than 4800 frames, a tenth of a second, have been read, so that the
    // notifications meet a ring in use and not the silence before the companion starts.
    ASSERT_TRUE (aax::waitUntil ([&] { return view.header().readPos.load() > 4800; }, 30000)) << "the ring plays first";

    // The payloads are locals that outlive the loop, since the table below holds only their
    // addresses.
    aax::HostString trackName;
    trackName.Set ("Kestrune 1");
    AAX_TransportStateInfo_V1 transport;
    transport.mTransportState = AAX_eTransportState_Play;
    transport.mIsRecording = true;
    const AAX_EProcessingState previewStart = AAX_eProcessingState_StartPass;
    const std::int32_t nothing = 0;
    // An event without a payload carries a null pointer and size zero; the others give the address
    // and exact size of their object. The name serves only the failure trace.
    struct Notification
    {
        const char* name;
        AAX_CTypeID type;
        const void* data;
        std::uint32_t size;
    };
    const Notification notifications[] = {
        { "track name changed", AAX_eNotificationEvent_TrackNameChanged, &trackName, (std::uint32_t) sizeof trackName },
        { "transport state", AAX_eNotificationEvent_TransportStateChanged, &transport,
          (std::uint32_t) sizeof transport },
        { "session being opened", AAX_eNotificationEvent_SessionBeingOpened, nullptr, 0 },
        { "preset opened", AAX_eNotificationEvent_PresetOpened, nullptr, 0 },
        { "session path changed", AAX_eNotificationEvent_SessionPathChanged, nullptr, 0 },
        { "AudioSuite preview state", AAX_eNotificationEvent_ASPreviewState, &previewStart,
          (std::uint32_t) sizeof previewStart },
        { "entering offline mode", AAX_eNotificationEvent_EnteringOfflineMode, nullptr, 0 },
        { "exiting offline mode", AAX_eNotificationEvent_ExitingOfflineMode, nullptr, 0 },
        { "side chain connected", AAX_eNotificationEvent_SideChainBeingConnected, &nothing,
          (std::uint32_t) sizeof nothing },
        { "side chain disconnected", AAX_eNotificationEvent_SideChainBeingDisconnected, &nothing,
          (std::uint32_t) sizeof nothing },
    };
    const auto before = view.header().readPos.load();
    // Ten notifications in 20 rounds make 200 calls. In the first round each is followed by 20 ms,
    // about 960 frames or seven blocks, so an effect can be traced to its event; the later rounds
    // send them back to back.
    for (int round = 0; round < 20; ++round)
        for (const auto& n : notifications)
        {
            SCOPED_TRACE (n.name);
            EXPECT_EQ (instance->notify (n.type, n.data, n.size), AAX_SUCCESS);
            // The instance stays the server with its own stereo layout and block length; a
            // notification that made it publish anew with other values would show here, named by
            // the trace.
            ASSERT_EQ (view.header().channels.load(), 2u);
            ASSERT_EQ (view.header().hostBlockSize.load(), 128u);
            if (round == 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (20)); // a few blocks after each, once
        }
    // Runs on for more than 4800 frames, some 37 blocks, after the last notification, so that an
    // effect that comes late still falls inside the captured track.
    const auto sentUntil = audio.framesPlayed();
    ASSERT_TRUE (aax::waitUntil ([&] { return audio.framesPlayed() > sentUntil + 4800; }, 30000));
    // Stopped before the header and the capture are compared: while blocks still run, both the
    // underrun count and the track could move between the two reads.
    audio.stop();
    EXPECT_GT (view.header().readPos.load(), before) << "the server kept reading";

    const auto check = checkTrack (audio.captured(), { 0, 1 });
    std::printf (
        "  %zu notifications x 20 while playing: %llu frames, %llu played, %llu silent, %llu wrong, %llu gaps\n",
        std::size (notifications), (unsigned long long) check.frames, (unsigned long long) check.played,
        (unsigned long long) check.silent, (unsigned long long) check.wrong, (unsigned long long) check.gaps);
    EXPECT_EQ (check.wrong, 0u) << "every frame the pattern's, none of the input's";
    EXPECT_EQ (check.gaps, 0u);
    // Frames lost to a notification would show as gaps, and a count raised or reset by one would
    // no longer equal the silence in the track.
    EXPECT_EQ ((std::uint64_t) view.header().underrunCount.load(), check.silent);
}
