#pragma once
// The plug-in made directly, without its AAX module: instances come from
// createPluginFilter, layouts go through the framework's negotiation, blocks
// run on an audio thread of our own at real-time pace while the caller's
// thread pumps the message loop. What a host does goes through host/aax/
// (kestrune-host run and snapshot); this path serves the tests that need the
// processor or the editor object itself.

#include "BlockLoop.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace kestrune::host
{

// "mono", "stereo", "quad", "5.0", "5.1", "5.1.2", "5.1.4", "7.0", "7.1",
// "7.1.2", "7.1.4", and a few the plug-in must refuse ("7.1-sdds", "lcr",
// "discrete-8"). Disabled set for an unknown name.
juce::AudioChannelSet layoutNamed (const juce::String& name);

class PluginInstance
{
public:
    PluginInstance();
    ~PluginInstance(); // the editor, if open, goes before the processor

    juce::AudioProcessor& processor() { return *plugin; }
    template <typename T>
    T& as()
    {
        return dynamic_cast<T&> (*plugin);
    }

    // Main input and output both `layout`, or no input when `withInput` is false.
    bool applyLayout (const juce::AudioChannelSet& layout, bool withInput = true);
    void prepare (double sampleRate, int maxBlockSize);

    // One host callback: re-announces a changed block length and re-prepares
    // for one longer than any prepared before, as the AAX layer does. Fills the
    // inputs with `inputLevel` first so tests can see they never come out.
    void process (juce::AudioBuffer<float>& buffer, bool bypassed, float inputLevel = 0.5f);

    juce::AudioProcessorEditor* openEditor();
    void closeEditor();
    juce::AudioProcessorEditor* editor() const { return view.get(); }

private:
    std::unique_ptr<juce::AudioProcessor> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> view;
    double rate = 48000;
    int preparedBlock = 0, lastBlock = 0;
    juce::MidiBuffer midi;
};

// Block lengths and pacing: BlockLoop.h. This path asks for blocks beyond
// the maximum (beyondMaximum) to show the processor takes any length.
using AudioThreadOptions = BlockOptions;

// Runs blocks for every instance on a thread of its own.
class AudioThread
{
public:
    AudioThread (std::vector<PluginInstance*> instances, const AudioThreadOptions& options);
    ~AudioThread();

    void start();
    void stop() { loop.stop(); }
    bool finished() const { return loop.finished(); }
    void setBypassed (bool on) { bypassed.store (on); }
    void removeInstance (PluginInstance* instance)
    {
        loop.removeInstance (instance);
    } // waits until the thread no longer uses it

    std::int64_t framesPlayed() const { return loop.framesPlayed(); }
    // Planar capture of the first instance's output channels.
    const std::vector<std::vector<float>>& captured() const { return capture; }

private:
    void cycle (const std::vector<PluginInstance*>& running, int frames);

    const std::int64_t captureFrames;
    const double sampleRate;
    const int channels;
    juce::AudioBuffer<float> buffer;
    std::vector<std::vector<float>> capture;
    std::atomic<bool> bypassed { false };
    BlockLoop<PluginInstance> loop; // last: its thread goes first
};

// waitUntil (BlockLoop.h) pumping the JUCE message loop on this thread
// between polls; returns whether `until` became true in time.
bool pumpMessagesUntil (const std::function<bool()>& until, int timeoutMs);

} // namespace kestrune::host
