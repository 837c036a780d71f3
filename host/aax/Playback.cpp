/*
 * Runs the process procedures block by block and keeps the first instance's output. BlockLoop
 * calls the function given in start, which runs cycle and then moves each running instance's
 * sample position; cycle calls runCycle before it copies or streams the tracks.
 */
#include "Playback.h"

#include <algorithm>

namespace kestrune::aax
{

void runCycle (const std::vector<Instance*>& instances, int frames, std::vector<void*>& contexts)
{
    for (auto* instance : instances)
        instance->beginCycle (frames);

    // One call per process procedure, with the contexts of every instance
    // that shares it, as a host batches the instances of one component.
    for (std::size_t first = 0; first < instances.size(); ++first)
    {
        // The first instance with a given procedure makes the call and gathers the later ones: for
        // procedures A, B, A, first A gets contexts 0 and 2, then B gets context 1.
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

Playback::Playback (std::vector<Instance*> list, PlaybackOptions options)
    : captureFrames (options.captureFrames), sampleRate (list.empty() ? 48000.0 : list.front()->sampleRate()),
      loop (list, options)
{
    contexts.reserve (list.size());
    if (! list.empty())
    {
        captureFrom = list.front();
        capture.resize ((std::size_t) captureFrom->numOutputs());
        outputs.resize ((std::size_t) captureFrom->numOutputs());
    }
    // Reserved in full so that push_back in cycle does not reallocate on the audio thread.
    for (auto& channel : capture)
        channel.reserve ((std::size_t) captureFrames);
}

Playback::~Playback() { stop(); }

void Playback::start()
{
    loop.start (sampleRate,
                [this] (const std::vector<Instance*>& running, int frames, std::int64_t playedBefore)
                {
                    cycle (running, frames);
                    // Set after the block, so it is where the next one starts: 1024 played before
                    // plus 512 frames gives 1536.
                    for (auto* instance : running)
                        instance->controller().setSamplePosition (playedBefore + frames);
                });
}

void Playback::cycle (const std::vector<Instance*>& running, int frames)
{
    // Has to come before output() is called, since a removed instance may already be destroyed;
    // find compares only pointers.
    if (captureFrom != nullptr && std::find (running.begin(), running.end(), captureFrom) == running.end())
        captureFrom = nullptr; // it left
    runCycle (running, frames, contexts);
    if (captureFrom == nullptr)
        return;
    for (std::size_t ch = 0; ch < capture.size(); ++ch)
    {
        const auto* track = captureFrom->output ((int) ch);
        // Capture stops at captureFrames even inside a block: with a limit of 1000 and blocks of
        // 512, the second adds 488. The stream still gets whole blocks.
        for (int j = 0; j < frames && (std::int64_t) capture[ch].size() < captureFrames; ++j)
            capture[ch].push_back (track[j]);
        outputs[ch] = track;
    }
    if (stream != nullptr && frames > 0)
        stream->push (outputs.data(), frames);
}

} // namespace kestrune::aax
