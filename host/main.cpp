// kestrune-host: a stand-in for the AAX host the plug-in ships for.
//   kestrune-host run ...       play the plug-in through its AAX module on an audio thread, summarise the track
//   kestrune-host snapshot ...  render the status panel through the AAX module into an X window, to a PNG
//   kestrune-host scan ...      load the AAX module as a host does, print what it registers, as JSON
//   kestrune-host [COMMAND] --help | --version
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "HostCommands.h"
#include "RunCommand.h"
#include "Scan.h"
#include "Snapshot.h"

int main (int argc, char** argv)
{
    // The command named (or the tool's own --help, --version, refusal) first:
    // each command parses its own options through the same table.
    const auto& line = kestrune::host::hostCommandLine();
    const auto parsed = line.parse (argc, argv);
    if (parsed.command == nullptr)
        return line.finish (parsed);

    juce::StringArray args;
    for (int i = 2; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    const auto& command = parsed.command->name;

    // Before JUCE starts a thread: a state it fakes is arranged on a /tmp of
    // its own, and a process with threads may not enter a user namespace.
    if (command == "snapshot")
        return kestrune::host::runSnapshot (args);

    juce::ScopedJuceInitialiser_GUI juce;
    if (command == "run")
        return kestrune::host::runPlayback (args);
    return kestrune::host::runScan (args);
}
