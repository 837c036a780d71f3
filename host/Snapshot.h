#pragma once
// `kestrune-host snapshot`: the status panel rendered headless to a PNG, with
// the display state brought about by real conditions around the region file.

#include "StatusScene.h"
#include "aax/Module.h"

namespace kestrune::host
{

// args: the words after `snapshot`, i.e. --out FILE.png
// [--state connected|waiting|inuse|notconnected] [--rate HZ] [--layout NAME]
// [--module PATH].
// The command arranges a state on a private /tmp (a mount namespace of the
// process's own), never on the user's region, and must then be called before
// any thread starts; a test that holds the region for itself arranges it on
// its /tmp as it is. Returns 0 when written, 1 when the state could not be
// arranged, the file not written or the X display went away, 2 for a usage
// error, 128 + the signal when SIGINT, SIGTERM or SIGHUP stopped it.
// The panel is rendered through the AAX module into an X window (see
// renderThroughAax); StatusScene stays for the tests that need the editor
// object itself.
enum class StateTmp
{
    privateTmp,
    asIs
};

// The panel in the arranged state through the AAX module: the GUI given an
// X window of the host's ($DISPLAY, or Xvfb and openbox started here), its
// content read back once painted and settled. Invalid, with `trouble`
// saying why, when the state could not be arranged or nothing was painted.
juce::Image renderThroughAax (Arrangement arrangement, double sampleRate, juce::String& trouble,
                              const std::string& modulePath = aax::builtModulePath(),
                              const std::string& layout = "stereo");
int runSnapshot (const juce::StringArray& args, StateTmp where = StateTmp::privateTmp);

} // namespace kestrune::host
