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
#include "aax/Module.h"

namespace
{
    void printUsage (std::FILE* to)
    {
        std::fprintf (to, "usage: kestrune-host run|snapshot|scan [options]   (kestrune-host COMMAND --help lists a command's options)\n"
                          "  run       play the plug-in through its AAX module on a real-time audio thread, summarise the track\n"
                          "  snapshot  render the status panel to a PNG, in a state arranged on a private /tmp\n"
                          "  scan      load the AAX module as a host does and print what it registers, as JSON\n");
    }
}

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 2; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    const juce::String command = argc >= 2 ? juce::String::fromUTF8 (argv[1]) : juce::String();

    // Before JUCE starts a thread: a state it fakes is arranged on a /tmp of
    // its own, and a process with threads may not enter a user namespace.
    if (command == "snapshot")
        return kestrune::host::runSnapshot (args);

    if (command == "scan" && (args.contains ("--help") || args.contains ("-h")))
    {
        std::printf ("usage: kestrune-host scan [--module PATH]\n"
                     "Loads the AAX module as a host does and prints its registration as JSON.\n"
                     "  --module PATH    the module; default the one this binary was built with:\n"
                     "                   %s\n", kestrune::aax::builtModulePath().c_str());
        return 0;
    }
    if (command == "--help" || command == "-h" || command == "help")
    {
        printUsage (stdout);
        return 0;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    if (command == "run")
        return kestrune::host::runPlayback (args);
    if (command == "scan")
        return kestrune::host::runScan (args);

    printUsage (stderr);
    return 2;
}
