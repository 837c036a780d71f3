#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

#include "MonitorShmHost.h"

// One per plug-in instance. It plays what the companion application writes into
// the shared ring onto its output channels and keeps the link served or watched.
class KestruneMonitorAudioProcessor : public juce::AudioProcessor, public juce::Timer
{
public:
    // Message thread. Opens the region (serving it, standing by, or seeking
    // a usable file, which every tick tries again: "not connected") and
    // starts the 8 Hz tick.
    KestruneMonitorAudioProcessor();
    // Message thread: the tick is stopped before the link goes.
    ~KestruneMonitorAudioProcessor() override;

    const juce::String getName() const override;
    // Publishes the host's rate, block size and channel count before the first block.
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    // Audio thread: no allocation, no lock, no system call but the clock. The
    // inputs are discarded; frames the ring lacks stay silent and count as underruns.
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    // The output one of the layouts listed in the .cpp (mono to 7.1.4); the
    // input off or the same as the output.
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    // Message thread, 8 Hz: the link's tick (the file checked first, then a
    // standby's take-over and a server's heartbeat).
    void timerCallback() override;

    // The panel's reads, message thread (isMonitorActive and
    // alreadyInstantiated from either). All false or 0 while the link holds
    // no file (closed, or seeking one).
    bool isMonitorActive() const;
    bool alreadyInstantiated() const;
    bool appIsLive() const;
    std::uint32_t hostSampleRate() const;
    int negotiatedChannels() const;
    std::uint32_t underruns() const;
    // The output bus's layout name, or "N ch" where JUCE has none.
    juce::String layoutDescription() const;

private:
    // On the thread that prepares or plays.
    void publishHostConfig (int hostBlockSize);

    std::unique_ptr<kestrune::MonitorShmHost> shmHost;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneMonitorAudioProcessor)
};
