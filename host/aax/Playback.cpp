#include "Playback.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestrune::aax
{

int blockLength (const PlaybackOptions& options, std::int64_t index)
{
    if (! options.varyBlocks)
        return options.maxBlock;
    if (index % 97 == 50)
        return options.maxBlock;
    return 1 + (int) ((index * 131) % options.maxBlock);
}

bool waitUntil (const std::function<bool()>& condition, int timeoutMs, int pollMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
    }
    return true;
}

void runCycle (const std::vector<Instance*>& instances, int frames, std::vector<void*>& contexts)
{
    for (auto* instance : instances)
        instance->beginCycle (frames);

    // One call per process procedure, with the contexts of every instance
    // that shares it, as a host batches the instances of one component.
    for (std::size_t first = 0; first < instances.size(); ++first)
    {
        const auto proc = instances[first]->processProc();
        bool seen = false;
        for (std::size_t k = 0; k < first && ! seen; ++k)
            seen = instances[k]->processProc() == proc;
        if (seen)
            continue;
        contexts.clear();
        for (std::size_t k = first; k < instances.size(); ++k)
            if (instances[k]->processProc() == proc)
                contexts.push_back (instances[k]->context());
        proc (contexts.data(), contexts.data() + contexts.size());
    }
}

Playback::Playback (std::vector<Instance*> list, PlaybackOptions o) : instances (std::move (list)), options (o)
{
    contexts.reserve (instances.size());
    if (! instances.empty())
    {
        captureFrom = instances.front();
        capture.resize ((std::size_t) captureFrom->numOutputs());
    }
    for (auto& channel : capture)
        channel.reserve ((std::size_t) options.captureFrames);
}

Playback::~Playback() { stop(); }

void Playback::start() { thread = std::thread ([this] { run(); }); }

void Playback::stop()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
}

void Playback::removeInstance (Instance* instance)
{
    leaving = instance;
    while (leaving.load() != nullptr && ! done.load())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

void Playback::run()
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double rate = instances.empty() ? 48000.0 : instances.front()->sampleRate();

    for (std::int64_t block = 0; ! stopping.load(); ++block)
    {
        if (options.totalFrames > 0 && played.load() >= options.totalFrames)
            break;
        if (auto* gone = leaving.load())
        {
            instances.erase (std::remove (instances.begin(), instances.end(), gone), instances.end());
            if (gone == captureFrom)
                captureFrom = nullptr;
            leaving = nullptr;
        }

        auto length = blockLength (options, block);
        if (options.totalFrames > 0)
            length = (int) std::min<std::int64_t> (length, options.totalFrames - played.load());
        runCycle (instances, length, contexts);

        if (captureFrom != nullptr)
            for (std::size_t ch = 0; ch < capture.size(); ++ch)
            {
                const auto* track = captureFrom->output ((int) ch);
                for (int j = 0; j < length && (std::int64_t) capture[ch].size() < options.captureFrames; ++j)
                    capture[ch].push_back (track[j]);
            }
        played += length;
        for (auto* instance : instances)
            instance->controller().setSamplePosition (played.load());

        if (options.realTimePace)
            std::this_thread::sleep_until (start + std::chrono::duration_cast<Clock::duration> (
                                                       std::chrono::duration<double> ((double) played.load() / rate)));
    }
    done = true;
}

} // namespace kestrune::aax
