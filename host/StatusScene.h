#pragma once
// The panel's scene made directly, without the AAX layer: processors and the
// editor created as a host would, around a region arranged into one of the
// display states. `kestrune-host snapshot` shares its arrangements; the
// editor and picture tests use the scene itself.

#include <juce_audio_processors/juce_audio_processors.h>

#include "PluginHost.h"

#include <memory>
#include <optional>

namespace kestrune::companion
{
class RegionWriter;
}

namespace kestrune::host
{

// The host's block size for the scene's instances.
inline constexpr int sceneBlockSize = 512;
// Long enough for two ticks of the processor's and the editor's timers.
inline constexpr int settleMilliseconds = 300;

// The conditions a scene arranges before the processors exist.
enum class Arrangement
{
    asFound, // one instance on whatever the region path holds now
    notConnected, // a folder at the region path: the link cannot open (an unserved region file there is removed first)
    waiting, // one serving instance, no companion
    connected, // one serving instance, a companion stand-in stamping
    inUse // a first instance serves; the editor's instance stands by
};

std::optional<Arrangement> arrangementNamed (const juce::String& name); // notconnected|waiting|connected|inuse
int displayStateOf (Arrangement); // -1 for asFound

// Processors and editor created and prepared as a host would, torn down in the
// host's order: the editor, its processor, the other instance, the companion,
// then whatever blocked the path. Message thread only, inside a JUCE GUI
// initialiser.
class StatusScene
{
public:
    explicit StatusScene (Arrangement, double sampleRate = 48000.0);
    ~StatusScene();
    StatusScene (const StatusScene&) = delete;
    StatusScene& operator= (const StatusScene&) = delete;

    // Why the arrangement could not be made (another process serves the
    // region, the path could not be cleared); empty when it was.
    const juce::String& problem() const { return trouble; }

    // The instance whose editor is shown; null only when arranging failed early.
    juce::AudioProcessor* processor() const { return shown != nullptr ? &shown->processor() : nullptr; }
    juce::AudioProcessorEditor* editor() const { return shown != nullptr ? shown->editor() : nullptr; }

    // As the host does when it opens and closes the plug-in's window.
    juce::AudioProcessorEditor* openEditor();
    void closeEditor();

    // Runs the message loop; the companion, if any, stamps before and after.
    void pump (int milliseconds);
    juce::Image render() const;

private:
    juce::String trouble;
    bool blocked = false;
    std::unique_ptr<companion::RegionWriter> companionWriter;
    std::unique_ptr<PluginInstance> serving;
    std::unique_ptr<PluginInstance> shown;
};

// Clears the region path unless an instance serves the file there; false,
// with `trouble` saying why, when it cannot.
bool clearUnservedRegionPath (juce::String& trouble);

// The notconnected arrangement's first step, for both scenes: the path
// cleared and a folder put there, which no instance can open. False, with
// `trouble` saying why, when either fails; the caller removes the folder.
bool blockRegionPath (juce::String& trouble);

// The connected arrangement's companion stand-in on the region, opened only
// after the claim (claiming clears the companion's liveness bit). On failure
// `trouble` says so; the writer is returned either way, closed.
std::unique_ptr<companion::RegionWriter> companionOnRegion (juce::String& trouble);

// Why a scene shows `got` where its arrangement should give `wanted`.
juce::String wrongStateTrouble (int got, int wanted);

// The display state's name as the command line spells it: inuse,
// connected, waiting, notconnected, or unknown.
juce::String stateName (int state);

} // namespace kestrune::host
