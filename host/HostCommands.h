#pragma once
// kestrune-host's command line: one table of its commands (run, snapshot,
// scan) and their options, read by the stand-ins' shared parser, so that every
// command refuses a mistake in the same words as kestrune-companion does and
// takes --help, --version and --opt=value alike.

#include "CommandLine.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace kestrune::host
{

const standin::CommandLine& hostCommandLine();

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
