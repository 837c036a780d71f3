#include "PluginEditor.h"
#include "PluginProcessor.h"

KestruneMonitorAudioProcessorEditor::KestruneMonitorAudioProcessorEditor (KestruneMonitorAudioProcessor& p)
    : AudioProcessorEditor (p), processor (p)
{
    setSize (560, 220);
    setResizable (false, false);
    startTimerHz (8);
}

KestruneMonitorAudioProcessorEditor::~KestruneMonitorAudioProcessorEditor() = default;

void KestruneMonitorAudioProcessorEditor::paint (juce::Graphics& g) { g.fillAll (juce::Colour (0xFF141414)); }
void KestruneMonitorAudioProcessorEditor::resized() {}
int KestruneMonitorAudioProcessorEditor::currentState() const { return 0; }
juce::String KestruneMonitorAudioProcessorEditor::statusDetail() const { return {}; }
void KestruneMonitorAudioProcessorEditor::timerCallback() { repaint(); }
