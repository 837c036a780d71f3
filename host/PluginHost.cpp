#include "PluginHost.h"

#include <chrono>

namespace kestrune::host
{

juce::AudioChannelSet layoutNamed (const juce::String& name)
{
    using Set = juce::AudioChannelSet;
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

PluginInstance::~PluginInstance()
{
    closeEditor();
    plugin.reset();
}

bool PluginInstance::applyLayout (const juce::AudioChannelSet& layout, bool withInput)
{
    juce::AudioProcessor::BusesLayout proposal;
    proposal.inputBuses.add (withInput ? layout : juce::AudioChannelSet::disabled());
    proposal.outputBuses.add (layout);
    return plugin->setBusesLayout (proposal);
}

void PluginInstance::prepare (double sampleRate, int maxBlockSize)
{
    rate = sampleRate;
    preparedBlock = lastBlock = juce::jmax (preparedBlock, maxBlockSize);
    plugin->setRateAndBufferSizeDetails (rate, preparedBlock);
    plugin->prepareToPlay (rate, preparedBlock);
}

void PluginInstance::process (juce::AudioBuffer<float>& buffer, bool bypassed, float inputLevel)
{
    const int length = buffer.getNumSamples();
    if (length != lastBlock)
    {
        lastBlock = length;
        plugin->setRateAndBufferSizeDetails (rate, length);
        if (length > preparedBlock)
            prepare (rate, length);
    }

    for (int ch = 0; ch < plugin->getTotalNumInputChannels() && ch < buffer.getNumChannels(); ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), inputLevel, length);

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
    if (view != nullptr)
        plugin->editorBeingDeleted (view.get());
    view.reset();
}

AudioThread::AudioThread (std::vector<PluginInstance*> list, AudioThreadOptions o)
    : instances (std::move (list)), options (o)
{
    if (! instances.empty())
        capture.resize ((std::size_t) instances.front()->processor().getTotalNumOutputChannels());
    for (auto& channel : capture)
        channel.reserve ((std::size_t) options.captureFrames);
}

AudioThread::~AudioThread() { stop(); }

void AudioThread::start() { thread = std::thread ([this] { run(); }); }

void AudioThread::stop()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
}

void AudioThread::removeInstance (PluginInstance* instance)
{
    leaving = instance;
    while (leaving.load() != nullptr && ! done.load())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

int AudioThread::nextBlockLength (std::int64_t blockIndex) const
{
    if (! options.varyBlocks)
        return options.blockSize;
    // Mostly shorter blocks of changing length, a zero-length one, and now and
    // then one longer than prepared, which makes the plug-in prepare again.
    if (blockIndex % 97 == 50)
        return options.blockSize * 2;
    if (blockIndex % 89 == 13)
        return 0;
    return 1 + (int) ((blockIndex * 131) % options.blockSize);
}

void AudioThread::run()
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double rate = instances.empty() ? 48000.0 : instances.front()->processor().getSampleRate();

    int channels = 1;
    for (auto* instance : instances)
        channels = juce::jmax (channels, instance->processor().getTotalNumInputChannels(),
                               instance->processor().getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, options.blockSize * 2);

    for (std::int64_t block = 0; ! stopping.load(); ++block)
    {
        if (options.totalFrames > 0 && played.load() >= options.totalFrames)
            break;

        if (auto* gone = leaving.load())
        {
            instances.erase (std::remove (instances.begin(), instances.end(), gone), instances.end());
            leaving = nullptr;
        }

        const int length = nextBlockLength (block);
        bool first = true;
        for (auto* instance : instances)
        {
            buffer.setSize (channels, length, false, false, true);
            instance->process (buffer, bypassed.load());
            if (first)
            {
                for (std::size_t ch = 0; ch < capture.size(); ++ch)
                    for (int j = 0; j < length && (std::int64_t) capture[ch].size() < options.captureFrames; ++j)
                        capture[ch].push_back (buffer.getSample ((int) ch, j));
                first = false;
            }
        }
        played += length;

        if (options.realTimePace)
            std::this_thread::sleep_until (start + std::chrono::duration_cast<Clock::duration> (
                                                       std::chrono::duration<double> ((double) played.load() / rate)));
    }
    done = true;
}

bool pumpMessagesUntil (const std::function<bool()>& until, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! until())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

} // namespace kestrune::host
