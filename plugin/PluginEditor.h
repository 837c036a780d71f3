#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class KestruneMonitorAudioProcessor;

class KestruneMonitorAudioProcessorEditor : public juce::AudioProcessorEditor,
                                            private juce::Timer
{
public:
    explicit KestruneMonitorAudioProcessorEditor (KestruneMonitorAudioProcessor&);
    ~KestruneMonitorAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    int currentState() const;
    juce::String statusDetail() const;

private:
    void timerCallback() override;

    KestruneMonitorAudioProcessor& processor;
};
