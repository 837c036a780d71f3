#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>

class KestruneMonitorAudioProcessor;

namespace kestrune
{
    // The detail line from its pieces: the layout text, the rate in hertz and
    // the channel count; a rate or count of 0 leaves its piece out.
    juce::String formatStatusDetail (const juce::String& layout, std::uint32_t sampleRate, int channels);
}

// The fixed-size status panel. It polls the processor's accessors by repainting
// eight times a second and keeps nothing between paints.
class KestruneMonitorAudioProcessorEditor : public juce::AudioProcessorEditor,
                                            private juce::Timer
{
public:
    explicit KestruneMonitorAudioProcessorEditor (KestruneMonitorAudioProcessor&);
    ~KestruneMonitorAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // 3 in use, 2 connected, 1 waiting, 0 not connected.
    int currentState() const;
    juce::String statusDetail() const;

private:
    void timerCallback() override;

    KestruneMonitorAudioProcessor& audioProcessor; // apart from the base's `processor`, which it would shadow

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneMonitorAudioProcessorEditor)
};
