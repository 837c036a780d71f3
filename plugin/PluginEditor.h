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
// eight times a second and keeps nothing between paints. Everything here runs
// on the message thread and never waits on the audio thread.
class KestruneMonitorAudioProcessorEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit KestruneMonitorAudioProcessorEditor (KestruneMonitorAudioProcessor&);
    ~KestruneMonitorAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // What the panel shows, from the processor's accessors at the moment of asking.
    enum class DisplayState : int
    {
        notConnected = 0,
        waiting = 1,
        connected = 2,
        inUse = 3
    };
    DisplayState displayState() const;
    // displayState() as its number, which the panel's tests and the host stand-in read.
    int currentState() const;
    // The header's right-hand line: layout, rate, channels; empty leaves it out.
    juce::String statusDetail() const;

private:
    void timerCallback() override;

    KestruneMonitorAudioProcessor& audioProcessor; // apart from the base's `processor`, which it would shadow

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneMonitorAudioProcessorEditor)
};
