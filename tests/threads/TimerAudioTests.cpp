// The processor's two threads at full tilt: each instance's audio callback
// runs without pause on a thread of its own while the message thread runs the
// timers (take-over, heartbeat) and an editor painting from the accessors.
// The serving instance is destroyed again and again while a standing-by one
// keeps processing, so take-overs land in the middle of audio callbacks. Under
// ThreadSanitizer this is the race test of the timer against the audio thread;
// the companion stand-in plays from a process of its own, as the real one does.
// The waits are for something to happen (sound, a take-over), bounded only so
// that a hang ends; how long each took is printed, never asserted.
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <functional>
#include <unistd.h>
#include <vector>

#include "PluginProcessor.h"
#include "RegionFixture.h"

extern char** environ;

using namespace kestrune;
using namespace kestrune::test;

namespace
{
using Processor = KestruneMonitorAudioProcessor;

class CompanionProcess
{
public:
    CompanionProcess()
    {
        char* argv[] = { const_cast<char*> (KESTRUNE_COMPANION), const_cast<char*> ("play"),
                         const_cast<char*> ("--tone"), const_cast<char*> ("440"), nullptr };
        if (::posix_spawn (&pid, KESTRUNE_COMPANION, nullptr, nullptr, argv, environ) != 0)
            pid = -1;
    }
    ~CompanionProcess()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            int status = 0;
            ::waitpid (pid, &status, 0);
        }
    }
    bool running() const { return pid > 0 && ::waitpid (pid, nullptr, WNOHANG) == 0; }

private:
    pid_t pid = -1;
};

// One instance and the host's audio callback for it.
class Instance
{
public:
    Instance() : processor (dynamic_cast<Processor*> (createPluginFilter()))
    {
        processor->setRateAndBufferSizeDetails (48000, 128);
        processor->prepareToPlay (48000, 128);
        audio = std::thread ([this] { run(); });
    }

    // The host stops the callbacks before it destroys the processor.
    ~Instance()
    {
        stop = true;
        audio.join();
        processor->releaseResources();
    }

    Processor& p() { return *processor; }
    long blocksWhileServing() const { return served.load(); }
    long framesHeard() const { return heard.load(); }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            processor->processBlock (buffer, midi);
            if (processor->isMonitorActive())
                served.fetch_add (1);
            long sound = 0;
            for (int j = 0; j < buffer.getNumSamples(); ++j)
                sound += std::not_equal_to<float>() (buffer.getSample (0, j), 0.0f);
            heard.fetch_add (sound);
            std::this_thread::yield();
        }
    }

    std::unique_ptr<Processor> processor;
    std::atomic<bool> stop { false };
    std::atomic<long> served { 0 }, heard { 0 };
    std::thread audio;
};

void pump (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

// Long enough for a starved machine under a sanitizer; a hang, not slowness, runs out.
constexpr int generousMs = 60000;

// Pumps the message loop, painting the editor as the host's window would.
bool runUntil (const std::function<bool()>& done, int timeoutMs, juce::AudioProcessorEditor* editor)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        pump (5);
        if (editor != nullptr)
            editor->createComponentSnapshot (editor->getLocalBounds());
    }
    return true;
}
}

using TimerAndAudio = RegionTest;

TEST_F (TimerAndAudio, TakeOversLandSafelyBetweenRunningAudioCallbacks)
{
    auto serving = std::make_unique<Instance>();
    ASSERT_TRUE (serving->p().isMonitorActive());
    CompanionProcess companion;
    ASSERT_TRUE (companion.running());

    constexpr int rounds = 6;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE (round);
        auto next = std::make_unique<Instance>();
        ASSERT_TRUE (next->p().alreadyInstantiated());
        std::unique_ptr<juce::AudioProcessorEditor> editor (next->p().createEditorIfNeeded());

        // The server plays what the companion writes.
        const auto roundStart = juce::Time::getMillisecondCounter();
        EXPECT_TRUE (runUntil ([&] { return serving->framesHeard() > 4096; }, generousMs, editor.get()))
            << "the serving instance never played the companion's tone";
        const auto heardAt = juce::Time::getMillisecondCounter();

        serving.reset();
        EXPECT_TRUE (runUntil ([&] { return next->blocksWhileServing() > 50; }, generousMs, editor.get()))
            << "the standing-by instance did not take over while its audio ran";
        std::printf (
            "round %d: tone heard after %u ms, 50 blocks served by the next instance %u ms after the server went\n",
            round, heardAt - roundStart, juce::Time::getMillisecondCounter() - heardAt);

        next->p().editorBeingDeleted (editor.get());
        editor.reset();
        serving = std::move (next);
    }
    EXPECT_TRUE (companion.running()) << "the companion stand-in died";
}

// Other processes wipe the file, or replace it with another that a new
// companion opens, while the serving instance's audio callback runs without pause:
// the processor's timer claims the region again or opens the path again
// between callbacks, and the companion's tone plays on. Under
// ThreadSanitizer this is the race test of those repairs against the audio
// thread, through the processor.
TEST_F (TimerAndAudio, TheTimersRepairsLandSafelyBetweenRunningAudioCallbacks)
{
    Instance serving;
    ASSERT_TRUE (serving.p().isMonitorActive());
    auto companion = std::make_unique<CompanionProcess>();
    ASSERT_TRUE (companion->running());
    const auto path = MonitorShmHost::defaultPath();

    constexpr int rounds = 6;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE (round);
        const long before = serving.framesHeard();
        const auto roundStart = juce::Time::getMillisecondCounter();
        EXPECT_TRUE (runUntil ([&] { return serving.framesHeard() > before + 4096; }, generousMs, nullptr))
            << "the serving instance did not play the companion's tone";
        const auto heardAt = juce::Time::getMillisecondCounter();

        if (round % 2 == 0)
        {
            const int fd = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
            const std::vector<char> zeros (regionBytes, 0);
            ASSERT_TRUE (fd >= 0 && ::pwrite (fd, zeros.data(), zeros.size(), 0) == (ssize_t) zeros.size());
            ::close (fd);
        }
        else
        {
            // A new file moved over the old one in one step, so the new
            // companion never finds the path empty (or a file the timer has
            // only just created there, still short).
            companion.reset();
            const auto replacement = path + ".new";
            const int fd = ::open (replacement.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_TRUE (fd >= 0 && ::ftruncate (fd, (off_t) regionBytes) == 0);
            ::close (fd);
            ASSERT_EQ (::rename (replacement.c_str(), path.c_str()), 0);
            companion = std::make_unique<CompanionProcess>();
        }
        std::printf ("round %d: tone heard %u ms after the last repair; now %s\n", round, heardAt - roundStart,
                     round % 2 == 0 ? "wiped" : "replaced, with a new companion");
    }
    const long before = serving.framesHeard();
    EXPECT_TRUE (runUntil ([&] { return serving.framesHeard() > before + 4096 && serving.p().isMonitorActive(); },
                           generousMs, nullptr));
    EXPECT_TRUE (companion->running()) << "the companion stand-in died";
}
