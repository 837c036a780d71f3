/*
 * Creates the plug-in's processor directly and plays it, either block by block from the caller or
 * through a thread that cycles over several instances. An instance is given its layout first, then
 * prepared, then processed. AudioThread reads the sample rate and channel counts when constructed,
 * so its instances must be ready by then, and it borrows them without owning them.
 */
#include "PluginHost.h"

#include <chrono>

namespace kestrune::host
{

juce::AudioChannelSet layoutNamed (const juce::String& name)
{
    using Set = juce::AudioChannelSet;
    // Channel count cannot stand in for the name: "7.1", "7.1-sdds", "5.1.2" and "discrete-8" all
    // have eight channels.
    const std::pair<const char*, Set> known[] = {
        { "mono", Set::mono() },
        { "stereo", Set::stereo() },
        { "quad", Set::quadraphonic() },
        { "5.0", Set::create5point0() },
        { "5.1", Set::create5point1() },
        { "5.1.2", Set::create5point1point2() },
        { "5.1.4", Set::create5point1point4() },
        { "7.0", Set::create7point0() },
        { "7.1", Set::create7point1() },
        { "7.1.2", Set::create7point1point2() },
        { "7.1.4", Set::create7point1point4() },
        { "7.1-sdds", Set::create7point1SDDS() },
        { "lcr", Set::createLCR() },
        { "discrete-8", Set::discreteChannels (8) },
    };
    for (const auto& [label, set] : known)
        if (name == label)
            return set;
    return Set::disabled();
}

PluginInstance::PluginInstance() : plugin (createPluginFilter()) {}

// The editor must be reported closed to a processor that still exists, hence the explicit order.
PluginInstance::~PluginInstance()
{
    closeEditor();
    plugin.reset();
}

bool PluginInstance::applyLayout (const juce::AudioChannelSet& layout, bool withInput)
{
    juce::AudioProcessor::BusesLayout proposal;
    // Without input the bus stays in the list as disabled, so the proposal still has as many buses
    // as the processor.
    proposal.inputBuses.add (withInput ? layout : juce::AudioChannelSet::disabled());
    proposal.outputBuses.add (layout);
    return plugin->setBusesLayout (proposal);
}

void PluginInstance::prepare (double sampleRate, int maxBlockSize)
{
    rate = sampleRate;
    // The prepared size only grows: 512 and then 256 stays at 512.
    preparedBlock = lastBlock = juce::jmax (preparedBlock, maxBlockSize);
    plugin->setRateAndBufferSizeDetails (rate, preparedBlock);
    plugin->prepareToPlay (rate, preparedBlock);
}

void PluginInstance::process (juce::AudioBuffer<float>& buffer, bool bypassed, float inputLevel)
{
    const int length = buffer.getNumSamples();
    // Prepared for 512, a block of 300 is only announced; one of 1024 is announced and prepared
    // again, and a later 512 is just announced.
    if (length != lastBlock)
    {
        lastBlock = length;
        plugin->setRateAndBufferSizeDetails (rate, length);
        if (length > preparedBlock)
            prepare (rate, length);
    }

    for (int ch = 0; ch < plugin->getTotalNumInputChannels() && ch < buffer.getNumChannels(); ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), inputLevel, length);

    // A processor with a bypass parameter goes through processBlock even when bypassed is set, and
    // follows that parameter, which is not touched here.
    if (bypassed && plugin->getBypassParameter() == nullptr)
        plugin->processBlockBypassed (buffer, midi);
    else
        plugin->processBlock (buffer, midi);
}

juce::AudioProcessorEditor* PluginInstance::openEditor()
{
    if (view == nullptr)
        view.reset (plugin->createEditorIfNeeded());
    return view.get();
}

void PluginInstance::closeEditor()
{
    // Clears the processor's pointer to its active editor before the editor is deleted.
    if (view != nullptr)
        plugin->editorBeingDeleted (view.get());
    view.reset();
}

namespace
{
int channelsFor (const std::vector<PluginInstance*>& instances)
{
    // At least one channel, even for an empty list; stereo out with no input gives 2.
    int channels = 1;
    for (auto* instance : instances)
        channels = juce::jmax (channels, instance->processor().getTotalNumInputChannels(),
                               instance->processor().getTotalNumOutputChannels());
    return channels;
}
}

AudioThread::AudioThread (std::vector<PluginInstance*> list, const AudioThreadOptions& options)
    : captureFrames (options.captureFrames),
      sampleRate (list.empty() ? 48000.0 : list.front()->processor().getSampleRate()), channels (channelsFor (list)),
      buffer (channels, longestBlock (options)), loop (list, options)
{
    if (! list.empty())
        capture.resize ((std::size_t) list.front()->processor().getTotalNumOutputChannels());
    // Reserved up front so that push_back does not allocate on the audio thread.
    for (auto& channel : capture)
        channel.reserve ((std::size_t) captureFrames);
}

AudioThread::~AudioThread() { stop(); }

void AudioThread::start()
{
    loop.start (sampleRate, [this] (const std::vector<PluginInstance*>& running, int frames, std::int64_t)
                { cycle (running, frames); });
}

void AudioThread::cycle (const std::vector<PluginInstance*>& running, int frames)
{
    bool first = true;
    for (auto* instance : running)
    {
        // Shorter blocks reuse the memory already allocated; old samples are not kept.
        buffer.setSize (channels, frames, false, false, true);
        instance->process (buffer, bypassed.load());
        if (first)
        {
            // The limit can fall inside a block: with captureFrames at 1000 and blocks of 512, the
            // second adds 488.
            for (std::size_t ch = 0; ch < capture.size(); ++ch)
                for (int j = 0; j < frames && (std::int64_t) capture[ch].size() < captureFrames; ++j)
                    capture[ch].push_back (buffer.getSample ((int) ch, j));
            first = false;
        }
    }
}

// Call it on the message thread; each pass dispatches messages for about 5 ms.
bool pumpMessagesUntil (const std::function<bool()>& until, int timeoutMs)
{
    return waitUntil (until, timeoutMs, [] { juce::MessageManager::getInstance()->runDispatchLoopUntil (5); });
}

} // namespace kestrune::host
