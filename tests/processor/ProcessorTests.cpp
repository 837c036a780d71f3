#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PatternTrack.h"
#include "PatternWriter.h"
#include "PluginEditor.h"
#include "PluginHost.h"
#include "PluginProcessor.h"
#include "RealtimeGuard.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::host;
using namespace kestrune::test;

namespace
{
// Compares exactly, with no tolerance: the faintest sample counts as sound, and so does a NaN,
// while -0.0 counts as silence. A buffer without samples is silent.
bool isSilent (const juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int j = 0; j < buffer.getNumSamples(); ++j)
            if (std::not_equal_to<float>() (buffer.getSample (ch, j), 0.0f))
                return false;
    return true;
}

// Writes interleaved samples from the start of the ring, wherever readPos stands, so it suits a
// region that has not been read yet. With two channels, 1000 frames fill 2000 floats. There is no
// bounds check: `frames` must fit the ring. writePos moves last, so a reader is not offered frames
// before their samples are there.
void fillRing (MonitorShmHeader& h, float* ring, std::uint64_t frames)
{
    for (std::size_t i = 0; i < (std::size_t) frames * h.channels.load(); ++i)
        ring[i] = 0.25f;
    h.writePos = h.readPos + frames;
}
}

using Processor = RegionTest;

TEST_F (Processor, AnswersTheHostAsAFixedMonitorEffect)
{
    PluginInstance instance;
    auto& p = instance.as<KestruneMonitorAudioProcessor>();
    EXPECT_EQ (p.getName(), "Kestrune Monitor");
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getLatencySamples(), 0);
    EXPECT_EQ (p.getParameters().size(), 0);
    EXPECT_EQ (p.getBypassParameter(), nullptr);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getChannelLayoutOfBus (true, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());

    EXPECT_EQ (p.getNumPrograms(), 1);
    p.setCurrentProgram (3);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (3), "");
    p.changeProgramName (0, "renamed");
    EXPECT_EQ (p.getProgramName (0), "");

    // Saving state must leave the host's block untouched: the empty one stays empty and the filled
    // one keeps its three bytes, neither cleared nor appended to.
    juce::MemoryBlock empty, filled ("abc", 3);
    p.getStateInformation (empty);
    p.getStateInformation (filled);
    EXPECT_EQ (empty.getSize(), 0u);
    EXPECT_EQ (filled, juce::MemoryBlock ("abc", 3));
    RegionView view;
    // Restoring garbage or nothing must not disturb the link: the instance still serves, and the
    // first 48 bytes of the region are the same before and after.
    const auto before = std::vector<std::uint8_t> (view.bytes(), view.bytes() + 64);
    p.setStateInformation ("garbage", 7);
    p.setStateInformation (nullptr, 0);
    EXPECT_TRUE (p.isMonitorActive());
    EXPECT_EQ (std::vector<std::uint8_t> (view.bytes(), view.bytes() + 48),
               std::vector<std::uint8_t> (before.begin(), before.begin() + 48));
}

TEST_F (Processor, IsSilentWhateverTheInputWhenThereIsNothingToPlay)
{
    struct Case
    {
        const char* name;
        // Runs after the path is cleared and before the tested instance exists. That order lets
        // the server claim the region first, and lets the directory made for the closed link
        // occupy the path.
        std::function<void()> arrange;
        bool standby;
    };
    // Declared outside the loop because the standby case's lambda fills it by reference; the
    // server must stay alive while the tested instance runs.
    std::unique_ptr<PluginInstance> server;
    const Case cases[] = {
        { "before the companion writes", [] {}, false },
        { "standing by while the ring is full", [&] { server = std::make_unique<PluginInstance>(); }, true },
        { "closed link", [] { ::mkdir (MonitorShmHost::defaultPath().c_str(), 0700); }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        removeRegionPath();
        c.arrange();
        PluginInstance instance;
        instance.prepare (48000, 256);
        auto& p = instance.as<KestruneMonitorAudioProcessor>();
        EXPECT_EQ (p.alreadyInstantiated(), c.standby);

        RegionView view;
        // Only the standby case touches the header, since with a directory at the path there is no
        // region to view. 4000 frames exceed the 8 * 256 = 2048 the loop asks for, so an instance
        // that wrongly read the ring would be heard in every block.
        if (c.standby)
            fillRing (view.header(), view.ring(), 4000);
        juce::AudioBuffer<float> buffer (2, 256);
        for (int block = 0; block < 8; ++block)
        {
            instance.process (buffer, false, 0.5f);
            ASSERT_TRUE (isSilent (buffer)) << "block " << block;
        }
        if (c.standby)
        {
            EXPECT_EQ (view.header().readPos.load(), 0u) << "a standby instance never reads the ring";
        }
        // The server outlives the loop body, so it is dropped by hand; otherwise it would still be
        // there in the next case.
        server.reset();
        removeRegionPath();
    }
}

TEST_F (Processor, PublishesTheHostConfigurationTruncated)
{
    PluginInstance instance;
    RegionView view;
    auto& h = view.header();

    struct Case
    {
        double rate;
        int block;
        std::uint32_t publishedRate;
    };
    // The fraction is cut off, not rounded: 44100.9 gives 44100 and 95999.999 gives 95999, where
    // rounding would give 44101 and 96000. The largest block comes first, so 512 stays published
    // through the later 64 and 32.
    for (const auto& c : { Case { 48000.0, 512, 48000 }, Case { 44100.9, 64, 44100 }, Case { 95999.999, 32, 95999 } })
    {
        instance.prepare (c.rate, c.block);
        EXPECT_EQ (h.hostSampleRate.load(), c.publishedRate) << c.rate;
        EXPECT_EQ (h.hostBlockSize.load(), (std::uint32_t) juce::jmax (c.block, 512))
            << "prepared for the largest block so far";
    }

    // A block of no samples: block size 1, nothing read, nothing counted.
    fillRing (h, view.ring(), 100);
    const auto readBefore = h.readPos.load();
    juce::AudioBuffer<float> empty (2, 0);
    instance.process (empty, false);
    // The last prepare left 512 here, so the 1 comes from the processed block itself.
    EXPECT_EQ (h.hostBlockSize.load(), 1u);
    EXPECT_EQ (h.hostSampleRate.load(), 95999u);
    EXPECT_EQ (h.readPos.load(), readBefore);
    EXPECT_EQ (h.underrunCount.load(), 0u);
}

TEST_F (Processor, TheSecondInstanceTakesOverAtItsFirstTickAfterTheFirstGoes)
{
    auto first = std::make_unique<PluginInstance>();
    PluginInstance second;
    auto& p = second.as<KestruneMonitorAudioProcessor>();
    ASSERT_TRUE (first->as<KestruneMonitorAudioProcessor>().isMonitorActive());
    EXPECT_TRUE (p.alreadyInstantiated());
    EXPECT_FALSE (p.isMonitorActive());

    // Ticks while the first still serves change nothing.
    EXPECT_FALSE (pumpMessagesUntil ([&] { return p.isMonitorActive(); }, 300));

    RegionView view;
    // Planted by hand so that a take-over which merely sets hostLive can be told from one that
    // initialises the region afresh and clears this flag.
    view.header().flags |= appLive;
    first.reset();
    // Taken after the first instance is gone, so a heartbeat at or past this time must come from
    // the second.
    const auto released = nowNs();
    EXPECT_EQ (view.header().flags.load() & hostLive, 0u);

    // One tick is 125 ms; the bound is generous so that only a missing take-over fails, not a busy machine.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return p.isMonitorActive(); }, 30000)) << "no tick took over";
    EXPECT_FALSE (p.alreadyInstantiated());
    EXPECT_GE (view.header().hostHeartbeatNs.load(), released);
    EXPECT_EQ (view.header().flags.load(), hostLive) << "re-initialised: appLive cleared";
}

// A transient problem with /tmp at load (here a symbolic link planted at the
// path) must not silence the track until the DAW reloads the plug-in: the
// instance shows "not connected" while the path is unusable and serves at a
// tick once it is usable.
TEST_F (Processor, AnInstanceWhoseFirstOpenFailedServesOnceThePathIsUsable)
{
    const auto path = MonitorShmHost::defaultPath();
    // The link exists before the instance does, so the very first open meets it.
    ASSERT_EQ (::symlink ("/tmp/kestrune-nowhere", path.c_str()), 0);
    PluginInstance instance;
    auto& p = instance.as<KestruneMonitorAudioProcessor>();
    EXPECT_FALSE (p.isMonitorActive());
    EXPECT_FALSE (p.alreadyInstantiated()) << "not shown as in use: nobody holds the lock";
    EXPECT_FALSE (pumpMessagesUntil ([&] { return p.isMonitorActive(); }, 300)) << "not while the path is unusable";

    // Removes the link itself, not what it points to, which leaves the path free for a new region.
    ASSERT_EQ (::unlink (path.c_str()), 0);
    // One tick is 125 ms; the bound is generous so that only a missing retry fails, not a busy machine.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return p.isMonitorActive(); }, 30000)) << "no tick tried again";
    // Opened only now, because until the retry succeeded there was no region at the path.
    RegionView view;
    ASSERT_TRUE (view.isOpen());
    EXPECT_EQ (view.header().capacityFrames.load(), ringFrames) << "the region at the path is claimed";
}

// Another process sets every byte of the file to 0 while the instance serves
// it (or a companion re-creates its file in place): the processor's own timer
// claims the region again, the companion answers the claim as any other, and
// its pattern plays again with the panel on "connected".
TEST_F (Processor, ItsTimerClaimsAWipedRegionAgainAndTheCompanionPlaysAgain)
{
    PluginInstance instance;
    instance.prepare (48000, 256);
    auto& p = instance.as<KestruneMonitorAudioProcessor>();
    ASSERT_TRUE (p.isMonitorActive());
    auto* editor = dynamic_cast<KestruneMonitorAudioProcessorEditor*> (instance.openEditor());
    using Shown = KestruneMonitorAudioProcessorEditor::DisplayState;
    ASSERT_NE (editor, nullptr);
    // Opened after the instance has claimed the region, which the writer needs to find.
    PatternWriter companion;
    ASSERT_TRUE (companion.isOpen());

    std::vector<std::vector<float>> heard (2);
    juce::AudioBuffer<float> buffer (2, 256);
    // Each poll runs one block on this thread, between messages, so audio, timer and editor
    // advance together without an audio thread. Clearing `heard` first means that each call judges
    // only what was played since it began, so the silence and restart around the wipe are not
    // mixed with the earlier pattern.
    auto playUntilHeard = [&] (std::uint64_t frames)
    {
        heard.assign (2, {});
        return pumpMessagesUntil (
            [&]
            {
                instance.process (buffer, false);
                for (int ch = 0; ch < 2; ++ch)
                    heard[(std::size_t) ch].insert (heard[(std::size_t) ch].end(), buffer.getReadPointer (ch),
                                                    buffer.getReadPointer (ch) + buffer.getNumSamples());
                return checkTrack (heard).played >= frames && editor->displayState() == Shown::connected;
            },
            60000); // generous: a busy machine is slow, not wrong
    };

    // Two ring lengths are more than the ring can hold at once, so the companion must be refilling
    // it, not just have filled it once.
    ASSERT_TRUE (playUntilHeard (2 * ringFrames)) << "the companion's pattern never played";
    {
        // Opens the existing file and overwrites it in place. Replacing the file would leave the
        // instance mapped to the old one, and it would never see the zeros.
        const int fd = ::open (MonitorShmHost::defaultPath().c_str(), O_RDWR | O_CLOEXEC);
        const std::vector<char> zeros (regionBytes, 0);
        ASSERT_TRUE (fd >= 0 && ::pwrite (fd, zeros.data(), zeros.size(), 0) == (ssize_t) zeros.size());
        ::close (fd);
    }
    const auto wiped = std::chrono::steady_clock::now();
    EXPECT_TRUE (playUntilHeard (3 * ringFrames)) << "silent since the wipe";
    std::printf ("the pattern played again and the panel said connected %.3f s after the wipe\n",
                 std::chrono::duration<double> (std::chrono::steady_clock::now() - wiped).count());

    const auto track = checkTrack (heard);
    EXPECT_EQ (track.wrong, 0u);
    EXPECT_EQ (track.gaps, 0u) << "from the claim on, every frame in order";
    EXPECT_EQ (editor->displayState(), Shown::connected);
    // The editor pointer must not be used after this.
    instance.closeEditor();
}

TEST_F (Processor, BypassLeavesTheRingAndConfigurationAloneWhileTheTimerKeepsTheHeartbeat)
{
    PluginInstance instance;
    instance.prepare (48000, 128);
    RegionView view;
    auto& h = view.header();
    fillRing (h, view.ring(), 1000);
    // Values that no prepare in this test publishes, so any write by a bypassed block would show.
    h.hostSampleRate = 1234;
    h.hostBlockSize = 4321;
    const auto beat = h.hostHeartbeatNs.load();

    juce::AudioBuffer<float> buffer (2, 128);
    for (int block = 0; block < 4; ++block)
        instance.process (buffer, true);

    EXPECT_EQ (h.readPos.load(), 0u);
    EXPECT_EQ (h.hostSampleRate.load(), 1234u);
    EXPECT_EQ (h.hostBlockSize.load(), 4321u);
    // No block runs during this wait, so only the timer can move the heartbeat.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return h.hostHeartbeatNs.load() > beat; }, 30000));

    instance.process (buffer, false);
    // One block of 128 from position 0. Had the four bypassed blocks read too, this would be 640.
    EXPECT_EQ (h.readPos.load(), 128u) << "playing again once bypass ends";
}

TEST_F (Processor, TheAudioPathAllocatesLocksAndCallsNothing)
{
    for (const auto* layout : { "stereo", "7.1.4" })
    {
        SCOPED_TRACE (layout);
        PluginInstance instance;
        ASSERT_TRUE (instance.applyLayout (layoutNamed (layout)));
        instance.prepare (48000, 512);
        RegionView view;
        auto& p = instance.processor();
        juce::AudioBuffer<float> buffer (p.getTotalNumOutputChannels(), 512);
        juce::MidiBuffer midi;

        auto blocks = [&]
        {
            for (int i = 0; i < 300; ++i)
            {
                // Every fourth block finds 9000 frames waiting and the others 300. With lengths of
                // up to 512 this mixes full blocks with underruns: block 7 asks for 1 + 469 = 470
                // frames and finds 300.
                view.header().writePos = view.header().readPos + (i % 4 == 0 ? 9000 : 300);
                // The last argument keeps the memory allocated for 512 samples. Without it the
                // test's own resizing could allocate and be reported as the processor's fault.
                buffer.setSize (buffer.getNumChannels(), 1 + (i * 67) % 512, false, false, true);
                p.processBlock (buffer, midi);
            }
        };
        const auto report = checkAudioPath (blocks, blocks);
        EXPECT_EQ (report.allocations, 0);
        EXPECT_EQ (report.locks, 0);
        // System calls are judged only where they could be watched; elsewhere a count of 0 would
        // prove nothing.
        if (report.syscallsWatched)
        {
            EXPECT_EQ (report.syscalls, 0) << "first system call: " << report.firstSyscall;
        }
        // Guards against an empty pass: blocks that returned early would also allocate and lock
        // nothing.
        EXPECT_GT (view.header().readPos.load(), 0u) << "the blocks really played";
    }
}
