// A host creating and destroying instances and editors at will, for a long
// time, in one process, while the companion stand-in keeps playing: nothing
// may pile up. Descriptors and mappings are counted here in every build (no
// leak detector sees them); heap leaks are LeakSanitizer's job in the
// sanitized build, which runs this program too.
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <string>
#include <sys/file.h>
#include <thread>

#include <fcntl.h>
#include <unistd.h>
#include <functional>

#include "MonitorShmHost.h"
#include "PluginHost.h"
#include "Player.h"
#include "PluginProcessor.h"
#include "ProcessResourcesLinux.h"
#include "RegionFixture.h"
#include "RegionWriter.h"
#include "Sources.h"

using namespace kestrune;
using namespace kestrune::test;

namespace
{
using Processor = KestruneMonitorAudioProcessor;

void pump (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

// A take-over is due at the next timer tick; this long only ends a hang.
constexpr int generousMs = 30000;

bool pumpUntil (const std::function<bool()>& done, int timeoutMs) { return host::pumpMessagesUntil (done, timeoutMs); }

std::unique_ptr<Processor> createProcessor()
{
    return std::unique_ptr<Processor> (dynamic_cast<Processor*> (createPluginFilter()));
}

// A few blocks as a host would run them; returns the frames that carried sound.
int play (Processor& p, int blocks)
{
    p.setRateAndBufferSizeDetails (48000, 256);
    p.prepareToPlay (48000, 256);
    juce::AudioBuffer<float> buffer (p.getTotalNumOutputChannels(), 256);
    juce::MidiBuffer midi;
    int heard = 0;
    for (int b = 0; b < blocks; ++b)
    {
        p.processBlock (buffer, midi);
        for (int j = 0; j < buffer.getNumSamples(); ++j)
            heard += std::not_equal_to<float>() (buffer.getSample (0, j), 0.0f);
    }
    p.releaseResources();
    return heard;
}

class Companion
{
public:
    Companion()
    {
        ok = writer.open();
        thread = std::thread ([this] { stats = companion::play (writer, *source, {}, stop); });
    }
    ~Companion() { finish(); }
    companion::PlayerStats finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        return stats;
    }
    bool ok = false;

private:
    companion::PlayerStats stats;
    companion::RegionWriter writer;
    std::unique_ptr<companion::Source> source = companion::makeToneSource (440.0);
    std::atomic<bool> stop { false };
    std::thread thread;
};

struct Baseline
{
    int descriptors, mappings;
};
}

class Lifecycle : public RegionTest
{
protected:
    // JUCE creates its singletons, caches and font machinery on first use; the
    // counts start after one full round of everything.
    Baseline warmedUp()
    {
        auto p = createProcessor();
        play (*p, 2);
        std::unique_ptr<juce::AudioProcessorEditor> editor (p->createEditorIfNeeded());
        editor->createComponentSnapshot (editor->getLocalBounds());
        p->editorBeingDeleted (editor.get());
        editor.reset();
        pump (20);
        p.reset();
        pump (20);
        return { openDescriptors(), regionMappings() };
    }

    void expectNothingPiledUp (const Baseline& base, int cycle)
    {
        EXPECT_EQ (openDescriptors(), base.descriptors) << "descriptors after cycle " << cycle;
        EXPECT_EQ (regionMappings(), base.mappings) << "mappings of the region after cycle " << cycle;
    }

    void expectNoStaleLock()
    {
        const int probe = ::open (MonitorShmHost::defaultPath().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE (probe, 0);
        EXPECT_EQ (::flock (probe, LOCK_EX | LOCK_NB), 0) << "a lock outlived its instance";
        ::close (probe);
        MonitorShmHost fresh;
        EXPECT_TRUE (fresh.open());
        EXPECT_TRUE (fresh.isActive());
    }
};

TEST_F (Lifecycle, AThousandProcessorsComeAndGoWithoutResidue)
{
    // The companion's file must exist before it starts; the first instance makes it.
    auto first = createProcessor();
    Companion companion;
    ASSERT_TRUE (companion.ok);
    first.reset();
    const auto base = warmedUp();

    int takeOvers = 0, heard = 0;
    for (int cycle = 1; cycle <= 1000; ++cycle)
    {
        auto serving = createProcessor();
        ASSERT_TRUE (serving->isMonitorActive()) << "cycle " << cycle << ": the only instance must serve";
        if (cycle % 10 == 0)
            pump (5); // time for the companion to notice the claim and write again
        heard += play (*serving, 1 + cycle % 3);

        if (cycle % 50 == 0)
        {
            // A second instance stands by and takes over at a timer tick once the first goes.
            auto second = createProcessor();
            ASSERT_TRUE (second->alreadyInstantiated());
            play (*second, 1);
            serving.reset();
            ASSERT_TRUE (pumpUntil ([&] { return second->isMonitorActive(); }, generousMs)) << "cycle " << cycle;
            ++takeOvers;
            serving = std::move (second);
        }
        serving.reset();
        if (cycle % 100 == 0)
        {
            pump (10); // ticks of deleted instances would fire into freed memory here
            expectNothingPiledUp (base, cycle);
            if (HasFailure())
                return;
        }
    }
    EXPECT_EQ (takeOvers, 20);
    expectNoStaleLock();
    const auto stats = companion.finish();
    // How many of the claims the companion caught depends on how often it ran.
    EXPECT_GT (stats.claimsSeen, 0u) << "the companion noticed the claims";
    EXPECT_GT (heard, 0) << "and the instances played what it wrote";
    std::printf ("1000 instances, %d take-overs, %llu claims seen by the companion, %d frames heard\n", takeOvers,
                 (unsigned long long) stats.claimsSeen, heard);
}

TEST_F (Lifecycle, FiveHundredEditorsComeAndGoOnServingAndStandingByInstances)
{
    auto serving = createProcessor();
    auto standing = createProcessor();
    Companion companion;
    ASSERT_TRUE (companion.ok);
    ASSERT_TRUE (serving->isMonitorActive());
    ASSERT_TRUE (standing->alreadyInstantiated());
    const auto base = warmedUp();

    for (int cycle = 1; cycle <= 500; ++cycle)
    {
        auto& p = cycle % 2 ? *serving : *standing;
        std::unique_ptr<juce::AudioProcessorEditor> editor (p.createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        ASSERT_EQ (p.getActiveEditor(), editor.get());
        if (cycle % 10 == 0)
        {
            editor->createComponentSnapshot (editor->getLocalBounds()); // a real paint
            pump (1);
        }
        p.editorBeingDeleted (editor.get());
        editor.reset();
        ASSERT_EQ (p.getActiveEditor(), nullptr);

        if (cycle % 100 == 0)
        {
            pump (10);
            expectNothingPiledUp (base, cycle);
            if (HasFailure())
                return;
        }
    }

    standing.reset();
    serving.reset();
    pump (10);
    EXPECT_EQ (regionMappings(), base.mappings - 2) << "the two instances' own mappings are gone";
    expectNoStaleLock();
}
