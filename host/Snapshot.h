#pragma once
// `kestrune-host snapshot`: the status panel rendered headless to a PNG, with
// the display state brought about by real conditions around the region file.

#include <juce_audio_processors/juce_audio_processors.h>

#include "PluginHost.h"

#include <memory>
#include <optional>

namespace kestrune::companion { class RegionWriter; }

namespace kestrune::host
{

// The conditions a scene arranges before the processors exist.
enum class Arrangement
{
    asFound,      // one instance on whatever the region path holds now
    notConnected, // a folder at the region path: the link cannot open (an unserved region file there is removed first)
    waiting,      // one serving instance, no companion
    connected,    // one serving instance, a companion stand-in stamping
    inUse         // a first instance serves; the editor's instance stands by
};

std::optional<Arrangement> arrangementNamed (const juce::String& name); // notconnected|waiting|connected|inuse
int displayStateOf (Arrangement);                                        // -1 for asFound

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
    bool clearRegionPath();

    juce::String trouble;
    bool blocked = false;
    std::unique_ptr<companion::RegionWriter> companionWriter;
    std::unique_ptr<PluginInstance> serving;
    std::unique_ptr<PluginInstance> shown;
};

// args: the words after `snapshot`, i.e. --out FILE.png
// [--state connected|waiting|inuse|notconnected] [--rate HZ].
// The command arranges a state on a private /tmp (a mount namespace of the
// process's own), never on the user's region, and must then be called before
// any thread starts; a test that holds the region for itself arranges it on
// its /tmp as it is. Returns 0 when written, 1 when the state could not be
// arranged or the file not written, 2 for a usage error.
// The panel is rendered through the AAX module into an X window (see
// renderThroughAax); StatusScene stays for the tests that need the editor
// object itself.
enum class StateTmp { privateTmp, asIs };

// Clears the region path unless an instance serves the file there; false,
// with `trouble` saying why, when it cannot.
bool clearUnservedRegionPath (juce::String& trouble);

// The panel in the arranged state through the AAX module: the GUI given an
// X window of the host's ($DISPLAY, or Xvfb and openbox started here), its
// content read back once painted and settled. Invalid, with `trouble`
// saying why, when the state could not be arranged or nothing was painted.
juce::Image renderThroughAax (Arrangement arrangement, double sampleRate, juce::String& trouble);
int runSnapshot (const juce::StringArray& args, StateTmp where = StateTmp::privateTmp);

} // namespace kestrune::host
