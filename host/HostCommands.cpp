/*
 * Describes the host's three commands in one table and turns a command's arguments into parsed
 * options or an exit code. hostCommandLine builds the table on its first call and hands out that
 * same object from then on. parseCommand puts the command's name back in front of its arguments
 * and lets the table's parser judge them. Limits and layout names sit in constants and a list of
 * their own, so options in different commands can share them.
 */
#include "HostCommands.h"

#include "MonitorShmHost.h"
#include "aax/Module.h"

namespace kestrune::host
{

namespace
{
using standin::NumberBounds;
// At most one day, 24 * 60 * 60. playTrack turns the length into milliseconds plus 10000 in an
// int: 86400 s gives 86410000, well within range, while a limit above about 2147473 s would
// overflow it.
constexpr NumberBounds secondsBounds { 0, 86400, false, false, "seconds" };
// hostSampleRate is a whole number in the region; AAX hosts run 44.1 to 192 kHz.
constexpr NumberBounds rateBounds { 8000, 384000, true, true, "Hz" };
constexpr NumberBounds blockBounds { 1, 65536, true, true, "frames" };
// The lower end must stay at 1: playTrack takes the channel count from the front of the instance
// list, which zero instances would leave empty.
constexpr NumberBounds instancesBounds { 1, 64, true, true, "" };

// The parser expects the command as the first word: "run" with --rate 96000 becomes { "run",
// "--rate", "96000" }, the arguments in the order given.
std::vector<std::string> words (const char* command, const juce::StringArray& args)
{
    std::vector<std::string> all { command };
    for (const auto& a : args)
        all.push_back (a.toStdString());
    return all;
}
}

// snapshot's --layout carries this list as its choices and run's help prints it. run's own
// --layout carries no choices, so take() checks that name against the stem formats the host knows,
// and a layout the plug-in itself refuses is found only when the instance is created.
const std::vector<std::string>& pluginLayouts()
{
    static const std::vector<std::string> layouts { "mono", "stereo", "quad",  "5.0",   "5.1",  "7.0",
                                                    "7.1",  "7.1.2",  "5.1.2", "5.1.4", "7.1.4" };
    return layouts;
}

const standin::CommandLine& hostCommandLine()
{
    // Worked out on every call, but the table keeps the path of the first call, as a static is
    // initialised once.
    const auto module = aax::builtModulePath();
    const auto moduleHelp = "the AAX module to load (a bundle folder or its .so); a copied binary needs it";
    // Each option gives its name, the word for its value, its help, its default, its number bounds
    // and its choices; a switch such as --vary has an empty value word. The default is text for
    // the reader: --out shows "none", yet without the option the run gets an empty name and writes
    // no file. run's numbers fall back on RunOptions, whose values take() hands to the parser's
    // result, so a default changed here must change there too.
    static const standin::CommandLine line (
        "kestrune-host", "A stand-in for the AAX host: runs the plug-in through its AAX module as a DAW does.",
        {
            { "run",
              "Play the plug-in through its AAX module on a real-time audio thread, reading the region "
                  + MonitorShmHost::defaultPath() + ", and summarise what the track received.",
              {
                  { "--seconds", "S", "how long to play ({bounds})", "5", secondsBounds, {} },
                  { "--rate", "R", "the host's sample rate ({bounds})", "48000", rateBounds, {} },
                  { "--block", "B", "the host's maximum block ({bounds})", "512", blockBounds, {} },
                  { "--layout",
                    "NAME",
                    "the track's layout, one the plug-in registers (listed below)",
                    "stereo",
                    std::nullopt,
                    {} },
                  { "--instances",
                    "N",
                    "plug-in instances on the track's audio thread ({bounds}); the first serves, the rest stand by",
                    "1",
                    instancesBounds,
                    {} },
                  { "--bypass",
                    "",
                    "set \"Master Bypass\" (the track then gets the host's input, a constant 0.5)",
                    "off",
                    std::nullopt,
                    {} },
                  { "--vary", "", "blocks of changing length up to B", "every block B", std::nullopt, {} },
                  { "--out",
                    "FILE.wav",
                    "write the first instance's track (32-bit float, AAX channel order; RF64 past 4 GiB); "
                    "its folder must exist and be writable, checked before playing",
                    "none",
                    std::nullopt,
                    {} },
                  { "--chunks",
                    "FILE",
                    "start every instance from the state in FILE (a file --save-chunks wrote), as a host "
                    "reopens a session",
                    "a fresh state",
                    std::nullopt,
                    {} },
                  { "--save-chunks",
                    "FILE",
                    "save the first instance's state (its chunks) to FILE at the end, as a host saves "
                    "a session; the folder is checked before playing",
                    "none",
                    std::nullopt,
                    {} },
                  { "--module", "PATH", moduleHelp, module, std::nullopt, {} },
              },
              "",
              "SIGINT, SIGTERM or SIGHUP stops the run: the summary of what ran is printed, the instances are "
              "destroyed "
              "in order and the exit status is 130, 143 or 129; a second signal ends the process at once.\n" },
            { "snapshot",
              "Render the plug-in's status panel to a PNG as a host shows it: the plug-in in its AAX module, its GUI "
              "in "
              "an X window of the host's ($DISPLAY, or Xvfb with openbox started for the run), read back.",
              {
                  { "--out",
                    "FILE.png",
                    "where to write it (required); the folder must exist and be writable. Written under no "
                    "name and moved into place whole: after a failure or a signal, the whole PNG or none",
                    "",
                    std::nullopt,
                    {} },
                  { "--state",
                    "NAME",
                    "the state to bring about ({choices}), arranged on a private /tmp of the process's own "
                    "(a mount namespace), never on the real region; where none can be had, snapshot refuses",
                    "none: one instance on whatever " + MonitorShmHost::defaultPath() + " holds now",
                    std::nullopt,
                    { "connected", "waiting", "inuse", "notconnected" } },
                  { "--rate", "HZ", "the host's sample rate the panel shows ({bounds})", "48000", rateBounds, {} },
                  { "--layout", "NAME", "the track's layout the panel shows, one the plug-in registers ({choices})",
                    "stereo", std::nullopt, pluginLayouts() },
                  { "--module",
                    "PATH",
                    std::string (moduleHelp) + "; opened before the private /tmp hides it",
                    module,
                    std::nullopt,
                    {} },
              },
              "--out FILE.png [--state NAME] [--rate HZ] [--layout NAME] [--module PATH]",
              "SIGINT, SIGTERM or SIGHUP stops the snapshot with exit status 130, 143 or 129; an X display "
              "that goes away ends it with 1. Either way it says so, and its Xvfb and openbox end with it.\n" },
            { "scan",
              "Load the AAX module as a host does (it claims the region, as a DAW's scan does) and print what it "
              "registers, as JSON.",
              { { "--module", "PATH", moduleHelp, module, std::nullopt, {} } },
              "",
              "" },
        });
    // printHelp relies on getting one object each time: it passes a command found through one call
    // to the help of another.
    return line;
}

CommandWords parseCommand (const char* command, const juce::StringArray& args)
{
    const auto& line = hostCommandLine();
    auto parsed = line.parse (words (command, args));
    // Callers must test the options, not the exit code, since help also ends with 0: "scan --help"
    // gives no options and 0, a real run gives options and 0.
    if (parsed.outcome != standin::Parsed::Outcome::run)
        return { std::nullopt, line.finish (parsed) };
    return { std::move (parsed.options), 0 };
}

} // namespace kestrune::host
