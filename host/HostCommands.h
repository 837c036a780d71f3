#pragma once
// kestrune-host's command line: one table of its commands (run, snapshot,
// scan) and their options, read by the stand-ins' shared parser, so that every
// command refuses a mistake in the same words as kestrune-companion does and
// takes --help, --version and --opt=value alike.

#include "CommandLine.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrune::host
{

const standin::CommandLine& hostCommandLine();

// The plug-in's layouts as --layout names, in the order it registers them.
// Written here rather than read from the module: loading the module runs
// its description pass, whose instance claims the region, and a help text
// must not wipe what a companion has buffered. The tools table holds this
// list to what `scan` reads from the module, and scripts/demo.sh's copy to
// the one `run --help` prints.
const std::vector<std::string>& pluginLayouts();

// The words after the command's name, parsed as `command`'s. The options
// when they are to run; otherwise the exit code, the help, version or
// refusal printed (0 or 2).
struct CommandWords
{
    std::optional<standin::Given> options;
    int exitCode = 0;
};
CommandWords parseCommand (const char* command, const juce::StringArray& args);

} // namespace kestrune::host
