#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

#include "MonitorShmHost.h"

// One per plug-in instance. It plays what the companion application writes into
// the shared ring onto its output channels and keeps the link served or watched.
class KestruneMonitorAudioProcessor : public juce::AudioProcessor,
                                      public juce::Timer
{
public:
    KestruneMonitorAudioProcessor();
    ~KestruneMonitorAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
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
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void timerCallback() override;

    bool isMonitorActive() const;
    bool alreadyInstantiated() const;
    bool appIsLive() const;
    std::uint32_t hostSampleRate() const;
    int negotiatedChannels() const;
    std::uint32_t underruns() const;
    juce::String layoutDescription() const;

private:
    void publishHostConfig (int hostBlockSize);

    std::unique_ptr<kestrune::MonitorShmHost> shmHost;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneMonitorAudioProcessor)
};
