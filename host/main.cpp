// kestrune-host: a stand-in for the AAX host the plug-in ships for.
//   kestrune-host run ...       play the plug-in through its AAX module on an audio thread, write what the track receives
//   kestrune-host snapshot ...  render the status panel headless to a PNG (the processor and editor made directly:
//                               JUCE's AAX GUI needs a native view this machine lacks)
//   kestrune-host scan ...      load the AAX module as a host does, print what it registers, as JSON
#include <cstdio>

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "RunCommand.h"
#include "Scan.h"
#include "Snapshot.h"

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 2; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    const juce::String command = argc >= 2 ? juce::String::fromUTF8 (argv[1]) : juce::String();

    if (command == "run")
        return kestrune::host::runPlayback (args);
    if (command == "snapshot")
        return kestrune::host::runSnapshot (args);
    if (command == "scan")
        return kestrune::host::runScan (args);

    std::fprintf (stderr, "usage: kestrune-host run|snapshot|scan [options]\n");
    return 2;
}
