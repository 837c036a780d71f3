/*
 * Fills the host's output channels from a shared-memory ring that another process writes. For each
 * audio block the buffer is cleared, the block's real size and channel count are published through
 * the link, and then frames are pulled into it. A timer on the message thread ticks the same link
 * object at 8 Hz, so upkeep stays out of the audio callback. The status getters read that object
 * too and answer false or 0 without one. No programs, MIDI or saved state pass through here.
 */
#include "PluginProcessor.h"
#include "PluginEditor.h"

#include <array>

namespace
{
// Built once on the first call, which C++ makes thread-safe, then shared by reference. Keep the
// array size equal to the list: a missing entry would be filled with a default, disabled set.
const std::array<juce::AudioChannelSet, 11>& acceptedOutputSets()
{
    using Set = juce::AudioChannelSet;
    static const std::array<Set, 11> sets {
        Set::mono(),
        Set::stereo(),
        Set::quadraphonic(),
        Set::create5point0(),
        Set::create5point1(),
        Set::create5point1point2(),
        Set::create5point1point4(),
        Set::create7point0(),
        Set::create7point1(),
        Set::create7point1point2(),
        Set::create7point1point4(),
    };
    return sets;
}

// Only the first bus counts. An empty list gives the same answer as a bus that is switched off, so
// callers test one condition.
juce::AudioChannelSet mainSetOf (const juce::Array<juce::AudioChannelSet>& buses)
{
    return buses.isEmpty() ? juce::AudioChannelSet::disabled() : buses.getReference (0);
}

// Clamps before the cast: -1 becomes 1, not 4294967295.
std::uint32_t atLeastOne (int value) { return (std::uint32_t) juce::jmax (1, value); }
}

KestruneMonitorAudioProcessor::KestruneMonitorAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      shmHost (std::make_unique<kestrune::MonitorShmHost>())
{
    shmHost->open();
    startTimerHz (8);
}

KestruneMonitorAudioProcessor::~KestruneMonitorAudioProcessor()
{
    // No tick may reach the link once it is gone.
    stopTimer();
    shmHost.reset();
}

const juce::String KestruneMonitorAudioProcessor::getName() const { return JucePlugin_Name; }

// Callers check shmHost first. The rate is not clamped, unlike the two counts, so 0 still tells
// the writer that nothing is prepared.
void KestruneMonitorAudioProcessor::publishHostConfig (int hostBlockSize)
{
    // The framework keeps the rate it is preparing; truncate, never round up.
    shmHost->setHostConfig ((std::uint32_t) getSampleRate(), atLeastOne (hostBlockSize),
                            atLeastOne (getTotalNumOutputChannels()));
}

// The block size here is the host's announced maximum; processBlock later publishes the real one.
void KestruneMonitorAudioProcessor::prepareToPlay (double, int samplesPerBlock)
{
    if (shmHost != nullptr)
        publishHostConfig (samplesPerBlock);
}

void KestruneMonitorAudioProcessor::releaseResources() {}

void KestruneMonitorAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int numSamples = buffer.getNumSamples();
    const int numOutputs = getTotalNumOutputChannels();

    // Whatever arrived on the inputs is discarded; frames the ring lacks stay silent.
    buffer.clear();

    if (shmHost == nullptr)
        return;

    // Must come before the pull: once the writer sees a pull, it takes the published size as the
    // block just played. Prepared at 1024 but played in steady 256s, its lead settles at 256, or
    // its minimum if larger.
    publishHostConfig (numSamples);
    shmHost->pullPlanar (buffer.getArrayOfWritePointers(), numOutputs, numSamples);
}

double KestruneMonitorAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool KestruneMonitorAudioProcessor::acceptsMidi() const { return false; }
bool KestruneMonitorAudioProcessor::producesMidi() const { return false; }
bool KestruneMonitorAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* KestruneMonitorAudioProcessor::createEditor()
{
    return new KestruneMonitorAudioProcessorEditor (*this);
}

bool KestruneMonitorAudioProcessor::hasEditor() const { return true; }
// One, not zero, because some hosts handle an empty program list badly.
int KestruneMonitorAudioProcessor::getNumPrograms() { return 1; }
int KestruneMonitorAudioProcessor::getCurrentProgram() { return 0; }
void KestruneMonitorAudioProcessor::setCurrentProgram (int) {}
const juce::String KestruneMonitorAudioProcessor::getProgramName (int) { return {}; }
void KestruneMonitorAudioProcessor::changeProgramName (int, const juce::String&) {}
void KestruneMonitorAudioProcessor::getStateInformation (juce::MemoryBlock&) {}
void KestruneMonitorAudioProcessor::setStateInformation (const void*, int) {}

bool KestruneMonitorAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = mainSetOf (layouts.outputBuses);
    const auto input = mainSetOf (layouts.inputBuses);

    if (output.isDisabled())
        return false;

    // The match is on speaker layout, not channel count: six discrete channels are not 5.1.
    const auto& accepted = acceptedOutputSets();
    if (std::find (accepted.begin(), accepted.end(), output) == accepted.end())
        return false;

    // With a 5.1 output, a 5.1 or disabled input passes and a stereo input is refused.
    return input.isDisabled() || input == output;
}

void KestruneMonitorAudioProcessor::timerCallback()
{
    // The file judged before anything touches the mapping, then the
    // take-over and the heartbeat: the link's own order (link/STATES.md).
    if (shmHost != nullptr)
        shmHost->tick();
}

bool KestruneMonitorAudioProcessor::isMonitorActive() const { return shmHost != nullptr && shmHost->isActive(); }
bool KestruneMonitorAudioProcessor::alreadyInstantiated() const { return shmHost != nullptr && shmHost->isStandby(); }
bool KestruneMonitorAudioProcessor::appIsLive() const { return shmHost != nullptr && shmHost->appIsLive(); }
std::uint32_t KestruneMonitorAudioProcessor::hostSampleRate() const
{
    return shmHost != nullptr ? shmHost->hostSampleRate() : 0;
}
int KestruneMonitorAudioProcessor::negotiatedChannels() const
{
    return shmHost != nullptr ? shmHost->negotiatedChannels() : 0;
}
std::uint32_t KestruneMonitorAudioProcessor::underruns() const { return shmHost != nullptr ? shmHost->underruns() : 0; }

juce::String KestruneMonitorAudioProcessor::layoutDescription() const
{
    // Bus 0 may be queried only if an output bus exists. Without one, the clamped fallback reads
    // "1 ch".
    if (getBusCount (false) > 0)
        if (auto description = getChannelLayoutOfBus (false, 0).getDescription(); description.isNotEmpty())
            return description;

    return juce::String (atLeastOne (getTotalNumOutputChannels())) + " ch";
}

// The plug-in wrapper calls this for each instance and owns the result.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new KestruneMonitorAudioProcessor(); }
