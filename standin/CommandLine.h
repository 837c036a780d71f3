#pragma once
// The command line of the stand-ins (kestrune-companion, kestrune-host): one
// table of options per command, and one wording for what is wrong with it, so
// every tool refuses the same mistake the same way.
//
// What a parse refuses, word for word (PROGRAM is the tool's name, COMMAND the
// command's; a tool prints "PROGRAM: MESSAGE" on stderr and exits 2):
//   unknown command WORD; did you mean NAME?
//   unknown command WORD; the commands are NAME, NAME
//   unknown option WORD; did you mean NAME?
//   unknown option WORD; COMMAND takes NAME, NAME
//   no command; the commands are NAME, NAME
//   OPTION wants a value
//   OPTION takes no value, not 'VALUE'
//   OPTION wants one of NAME, NAME, not 'VALUE'
//   OPTION wants a number from 8000 to 384000 Hz, not 'VALUE'   (parseBounded, Arguments.h)
//   OPTION is given twice ('VALUE', then 'VALUE'); give it once
//   OPTION is given twice; give it once                          (a flag)
//   unexpected argument 'WORD' (COMMAND takes options only)
// A suggestion is made when one name is at most two edits away (or the word
// begins one name alone); otherwise the names there are listed. Under the
// refusal `finish` prints one more line: "(PROGRAM COMMAND --help lists its
// options)" for a command's option, or the tool's usage line for a command:
//   usage: PROGRAM run|scan [options]   (PROGRAM COMMAND --help lists a
//          command's options)                        (filled to helpWidth)
// `--help` (or -h) on any command prints its usage, its options and their
// defaults on stdout and exits 0; `--version` prints "PROGRAM 0.1.3" and exits 0.
// Bad values exit 2; a path that cannot be used is the command's to refuse
// (exit 1).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Arguments.h"

namespace kestrune::standin
{

struct Option
{
    std::string name; // "--lead"
    std::string valueName; // "FRAMES"; empty: a flag, which takes no value
    std::string help; // one line of what it does
    std::string defaultText; // printed as "; default ..."; empty: nothing printed
    std::optional<NumberBounds> bounds; // a number inside these, refused otherwise
    std::vector<std::string> choices; // one of these words, refused otherwise
};

struct Command
{
    std::string name; // "play"
    std::string summary; // one line (the overview shows its first), atop the command's help too
    std::vector<Option> options;
    std::string usage; // what follows "PROGRAM COMMAND" on the usage line; empty: built from the options
    std::string notes; // lines printed after the options
};

// The options given, in the order given. Every value has passed its option's
// check; numbers are read once more only to be typed.
class Given
{
public:
    struct Entry
    {
        std::string name, value;
    };

    bool has (const std::string& name) const;
    std::size_t count (const std::string& name) const;
    // The value given for `name` (each option is given at most once), or `fallback`.
    std::string text (const std::string& name, const std::string& fallback = {}) const;
    double number (const std::string& name, double fallback) const;
    const std::vector<Entry>& entries() const { return given; }

    void add (std::string name, std::string value) { given.push_back ({ std::move (name), std::move (value) }); }

private:
    std::vector<Entry> given;
};

struct Parsed
{
    enum class Outcome
    {
        run,
        help,
        version,
        refused
    };
    Outcome outcome = Outcome::refused;
    const Command* command = nullptr; // the command named; null for the tool's own --help/--version
    Given options;
    std::string error; // for `refused`: one of the messages above
};

class CommandLine
{
public:
    CommandLine (std::string program, std::string summary, std::vector<Command> commands);

    // `words` are what follows the program's name.
    Parsed parse (const std::vector<std::string>& words) const;
    Parsed parse (int argc, const char* const* argv) const; // argv[0] is the program

    // What --help prints: the overview and every command's options, or one command's.
    std::string help() const;
    std::string help (const Command& command) const;

    // The outcome for people: help or version on stdout (0), the refusal as
    // "PROGRAM: MESSAGE" and a pointer to --help on stderr (2). Nothing for `run`.
    int finish (const Parsed& parsed) const;
    // "PROGRAM: MESSAGE" on stderr; returns `exitCode`, for a command's own refusals.
    // Each of `paths` is kept whole when the message is filled.
    int refuse (const std::string& message, int exitCode = 2, const std::vector<std::string>& paths = {}) const;

    const std::string& program() const { return name; }
    const Command* find (const std::string& command) const;

private:
    // "usage: PROGRAM a|b [options]" and the pointer to a command's --help.
    std::string usageLine() const;

    std::string name, summary;
    std::vector<Command> commands;
};

// The columns every help text is filled to: a line of help fits a terminal
// of 80 columns with one to spare for the cursor.
inline constexpr std::size_t helpWidth = 79;

// A message's later lines begin this far in, so that a line of its own is
// told from a message's continuation.
inline constexpr std::size_t messageIndent = 2;

// `path` as one word to the filling: its spaces never break a line.
std::string unbroken (std::string path);
// `first` then `text` filled to helpWidth, later lines messageIndent in, each
// of `paths` kept whole (on a line of its own when it fits none at the
// indent: the one line that may pass helpWidth, a path longer than it).
// `indent` other than messageIndent: a summary's field, under its text.
std::string filledMessage (const std::string& first, std::string text, const std::vector<std::string>& paths = {},
                           std::size_t indent = messageIndent);

// The build's version, from the project's one statement of it.
const char* version();

// The name in `names` closest to `word` if it is near enough to be meant; empty if none.
std::string nearestName (const std::string& word, const std::vector<std::string>& names);

} // namespace kestrune::standin
