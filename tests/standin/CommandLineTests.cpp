// The stand-ins' command line: every tool refuses the same mistake in the same
// words, so these cases are the wording's contract.
#include <gtest/gtest.h>

#include <algorithm>

#include "CommandLine.h"

using namespace kestrune::standin;

namespace
{
// The table behind most cases here, with one option of each shape: number with bounds, fixed
// choices, flag (empty value name) and free text. The order of entries is part of the expected
// texts, since refusals and help list commands and options in it. The seconds text places its
// bounds with {bounds}; the block text has no such mark and gets them appended in parentheses.
const CommandLine& tool()
{
    static const CommandLine line (
        "kestrune-tool", "A tool of two commands.",
        {
            { "scan", "Scans.", { { "--module", "PATH", "the module", "the built one", std::nullopt, {} } }, "", "" },
            { "run",
              "Runs.",
              {
                  { "--seconds",
                    "S",
                    "how long ({bounds})",
                    "5",
                    NumberBounds { 0, 86400, false, false, "seconds" },
                    {} },
                  { "--block", "B", "the block", "512", NumberBounds { 1, 65536, true, true, "frames" }, {} },
                  { "--state", "NAME", "the state", "connected", std::nullopt, { "connected", "waiting" } },
                  { "--vary", "", "blocks of changing length", "", std::nullopt, {} },
                  { "--module", "PATH", "the module", "", std::nullopt, {} },
              },
              "",
              "Notes on running.\n" },
        });
    return line;
}

// The words are what follows the program's name; the name itself is not among them.
Parsed parse (std::vector<std::string> words) { return tool().parse (words); }
}

TEST (CommandLine, RefusesEachMistakeByName)
{
    // An unknown name gets a suggestion when one is near and the full list otherwise. An empty
    // value differs from a missing one: "--block=" is refused as the number '', "--seconds" as the
    // last word for wanting a value. In the last case the unknown option is refused although
    // --help follows it; with the two swapped, as in HelpAndVersionOnEveryCommand, help wins, so
    // the first word that decides is the one that counts.
    const struct
    {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        { {}, "no command; the commands are scan, run" },
        { { "runn" }, "unknown command runn; did you mean run?" },
        { { "sca" }, "unknown command sca; did you mean scan?" },
        { { "bogus" }, "unknown command bogus; the commands are scan, run" },
        { { "--bogus" }, "unknown option --bogus; kestrune-tool takes --help, --version" },
        { { "scan", "--modul", "x" }, "unknown option --modul; did you mean --module?" },
        { { "run", "--blcok", "4" }, "unknown option --blcok; did you mean --block?" },
        { { "run", "--bogus" },
          "unknown option --bogus; run takes --seconds, --block, --state, --vary, --module, --help, --version" },
        { { "run", "--seconds" }, "--seconds wants a value" },
        { { "run", "--seconds=abc" }, "--seconds wants a number greater than 0 and at most 86400 seconds, not 'abc'" },
        { { "run", "--block", "0" }, "--block wants a whole number from 1 to 65536 frames, not '0'" },
        { { "run", "--block=" }, "--block wants a whole number from 1 to 65536 frames, not ''" },
        { { "run", "--vary=yes" }, "--vary takes no value, not 'yes'" },
        { { "run", "--state", "asleep" }, "--state wants one of connected, waiting, not 'asleep'" },
        { { "run", "stray" }, "unexpected argument 'stray' (run takes options only)" },
        // Decimals only: strtod would take hexadecimal, a leading space and a plus.
        { { "run", "--block", "0x200" }, "--block wants a whole number from 1 to 65536 frames, not '0x200'" },
        { { "run", "--block", "0x1p9" }, "--block wants a whole number from 1 to 65536 frames, not '0x1p9'" },
        { { "run", "--block", " 512" }, "--block wants a whole number from 1 to 65536 frames, not ' 512'" },
        { { "run", "--block", "+512" }, "--block wants a whole number from 1 to 65536 frames, not '+512'" },
        { { "run", "--block", "512 " }, "--block wants a whole number from 1 to 65536 frames, not '512 '" },
        { { "run", "--seconds", "." }, "--seconds wants a number greater than 0 and at most 86400 seconds, not '.'" },
        { { "run", "--seconds", "1e" }, "--seconds wants a number greater than 0 and at most 86400 seconds, not '1e'" },
        { { "run", "--seconds", "infinity" },
          "--seconds wants a number greater than 0 and at most 86400 seconds, not 'infinity'" },
        // Each option once: which of two counts would be a guess.
        { { "run", "--block", "64", "--block=128" }, "--block is given twice ('64', then '128'); give it once" },
        { { "run", "--seconds", "1", "--vary", "--seconds", "1" },
          "--seconds is given twice ('1', then '1'); give it once" },
        { { "run", "--vary", "--vary" }, "--vary is given twice; give it once" },
        { { "run", "--vary", "--bogus", "--help" },
          "unknown option --bogus; run takes --seconds, --block, --state, --vary, --module, --help, --version" },
    };
    for (const auto& c : cases)
    {
        std::string line;
        for (const auto& w : c.words)
            line += w + " ";
        const auto parsed = parse (c.words);
        // EXPECT and not ASSERT, so one changed wording does not hide the cases after it; line
        // says which words were parsed.
        EXPECT_EQ (parsed.outcome, Parsed::Outcome::refused) << line;
        EXPECT_EQ (parsed.error, c.error) << line;
    }
}

TEST (CommandLine, TakesValuesJoinedOrApart)
{
    // The value comes back as it was typed, not normalised: "512.0" passes as a whole number and
    // stays "512.0", and "1E+2", which is 100 and within the bounds, stays "1E+2".
    const struct
    {
        std::vector<std::string> words;
        const char* option;
        const char* value;
    } cases[] = {
        { { "run", "--block", "4096" }, "--block", "4096" },
        { { "run", "--block=4096" }, "--block", "4096" },
        { { "run", "--module=/a=b" }, "--module", "/a=b" }, // the first '=' splits
        { { "run", "--module", "--vary" }, "--module", "--vary" }, // a value may look like an option
        { { "run", "--state=waiting" }, "--state", "waiting" },
        { { "run", "--block", "512.0" }, "--block", "512.0" }, // a whole number, written as a decimal
        { { "run", "--seconds", ".5" }, "--seconds", ".5" },
        { { "run", "--seconds", "2.5e-1" }, "--seconds", "2.5e-1" },
        { { "run", "--seconds", "1E+2" }, "--seconds", "1E+2" },
        { { "run", "--vary" }, "--vary", "" },
    };
    for (const auto& c : cases)
    {
        const auto parsed = parse (c.words);
        // ASSERT here, because the lines below dereference the command and read the options, which
        // mean something only for an accepted line.
        ASSERT_EQ (parsed.outcome, Parsed::Outcome::run) << parsed.error;
        ASSERT_NE (parsed.command, nullptr);
        EXPECT_EQ (parsed.command->name, "run");
        // A flag's text is empty, so has() is what tells that --vary was given.
        EXPECT_TRUE (parsed.options.has (c.option));
        EXPECT_EQ (parsed.options.text (c.option), c.value);
    }
    const auto numbers = parse ({ "run", "--seconds=0.5", "--block", "64" });
    // The fallbacks differ from the values given (5 against 0.5, 512 against 64), so a lookup that
    // missed the option would show. 0.5 is exact in binary, which makes the plain comparison
    // sound.
    EXPECT_EQ (numbers.options.number ("--seconds", 5), 0.5);
    EXPECT_EQ (numbers.options.number ("--block", 512), 64);
    // The fallback is the caller's 7; the table's own default for --state, "connected", plays no
    // part.
    EXPECT_EQ (numbers.options.number ("--state", 7), 7) << "an option not given is its fallback";
    EXPECT_FALSE (numbers.options.has ("--vary"));
}

TEST (CommandLine, HelpAndVersionOnEveryCommand)
{
    // The first element spells out its type because the list's element type is deduced from it;
    // the bare braces after it have none of their own.
    for (const std::vector<std::string>& words : { std::vector<std::string> { "--help" },
                                                   { "-h" },
                                                   { "help" },
                                                   { "scan", "--help" },
                                                   { "run", "-h" },
                                                   { "run", "--block", "64", "--help" },
                                                   { "run", "--help", "--bogus" } })
    {
        const auto parsed = parse (words);
        EXPECT_EQ (parsed.outcome, Parsed::Outcome::help) << words.size();
        // The one-word cases name no command, and the longer ones all begin with one, so the word
        // count tells which help is due. Valid options before --help do not turn it into a run,
        // and --bogus after it is not refused.
        EXPECT_EQ (parsed.command != nullptr, words.size() > 1) << "a command's own help, or the tool's";
    }
    for (const std::vector<std::string>& words : { std::vector<std::string> { "--version" }, { "run", "--version" } })
        EXPECT_EQ (parse (words).outcome, Parsed::Outcome::version);
    // Pins the version's text, so a new version has to change this line too.
    EXPECT_EQ (std::string (version()), "0.1.3");

    const auto run = tool().help (*tool().find ("run"));
    // Each piece is searched for with its spaces and line breaks, so the layout is pinned as well
    // as the words: descriptions begin 19 characters in, wrapped lines return to that column, and
    // the second usage line starts under the first option. An empty default, as for --vary, prints
    // no "default" at all.
    for (const char* line :
         { "usage: kestrune-tool run [--seconds S] [--block B] [--state NAME] [--vary]\n"
           "                         [--module PATH]\nRuns.\n",
           "  --seconds S      how long (a number greater than 0 and at most 86400\n"
           "                   seconds); default 5\n",
           "  --block B        the block (a whole number from 1 to 65536 frames); default\n                   512\n",
           "  --state NAME     the state (connected|waiting); default connected\n",
           "  --vary           blocks of changing length\n", "  --help           print this help and exit\n",
           "Notes on running.\n" })
        EXPECT_NE (run.find (line), std::string::npos) << line << "\nin\n" << run;
    const auto all = tool().help();
    EXPECT_NE (all.find ("usage: kestrune-tool scan|run [options]"), std::string::npos) << all;
    EXPECT_NE (all.find ("  run       Runs.\n"), std::string::npos) << all;
    // This default belongs to scan's --module alone; run's --module has an empty one. Finding it
    // shows that the options of scan are in the overview too.
    EXPECT_NE (all.find ("default the built one"), std::string::npos)
        << "the overview carries every command's options: " << all;
}

TEST (CommandLine, SuggestsOnlyWhatIsNear)
{
    // Closeness is not just a count of edits. "--sec" lacks four letters of "--seconds" but begins
    // it, so it is matched; "--secs" lacks three, does not begin it, and gets nothing. A beginning
    // can also be too short: "--w" does not bring up "--watch". An empty result means no
    // suggestion.
    const std::vector<std::string> names { "--module", "--seconds", "--rate", "--json", "--watch" };
    const struct
    {
        const char* word;
        const char* near;
    } cases[] = {
        { "--modul", "--module" },
        { "--moduel", "--module" },
        { "--secs", "" },
        { "--sec", "--seconds" },
        { "--rat", "--rate" },
        { "--bogus", "" },
        { "--jsn", "--json" },
        { "--x", "" },
        { "--w", "" },
        { "-module", "--module" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (nearestName (c.word, names), c.near) << c.word;
}

namespace
{
// Takes what ends in a line break: blank lines are kept as empty strings, and text after the last
// break is dropped. "a\n\nb" gives "a" and "", without "b".
std::vector<std::string> linesOf (const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    // The step moves from past the break before the next find uses it; in the other order, find
    // would return the same break for ever.
    for (auto end = text.find ('\n'); end != std::string::npos; from = end + 1, end = text.find ('\n', from))
        lines.push_back (text.substr (from, end - from));
    return lines;
}

// The words of `text` with every run of spaces and line breaks as one space.
std::string oneLine (const std::string& text)
{
    // Leading space is dropped, but a run at the end leaves one space: " a\n  b\n" becomes "a b ".
    // Two texts compared whole must therefore agree on whether they end in a break.
    std::string out;
    for (const char c : text)
        if (c != ' ' && c != '\n')
            out += c;
        else if (! out.empty() && out.back() != ' ')
            out += ' ';
    return out;
}
}

TEST (CommandLine, HelpFitsEightyColumnsAndKeepsEveryWord)
{
    // Longer than a line, with a space inside: whole on a line of its own, so that it can be copied.
    const std::string longPath = "/a/clone/somewhere/deep/build/KestruneMonitor_artefacts/RelWithDebInfo/AAX/"
                                 "Kestrune Monitor.aaxplugin/Contents/x.so";
    // 41 characters, so it fits on a line beside its option, and it has a space where careless
    // wrapping would cut it.
    const std::string shortPath = "/a/clone/build/Kestrune Monitor.aaxplugin";
    const std::string summary =
        "Does a thing that takes a good many words to say, more than one line of a terminal holds, and then some more.";
    const std::string help =
        "what it does, at a length no terminal of eighty columns shows on one line, with (a parenthesis that runs on)";
    // The long summary stands in three places, as the tool's, the command's and twice in the
    // notes, so wrapping is tried in each. The last option takes 31 characters with its value
    // name, far more than the others, which tries the description column.
    const CommandLine line ("kestrune-wide", summary,
                            { { "go",
                                summary,
                                { { "--module", "PATH", help, longPath, std::nullopt, {} },
                                  { "--folder", "PATH", help, shortPath, std::nullopt, {} },
                                  { "--a-very-long-option-name", "VALUE", help, "", std::nullopt, {} } },
                                "",
                                summary + "\n" + summary + "\n" } });
    for (const auto& text : { line.help(), line.help (*line.find ("go")) })
    {
        for (const auto& each : linesOf (text))
        {
            // Excused only when the line is exactly the path, 115 characters long. With an indent
            // or a full stop added it would be measured like the rest and fail.
            if (each == longPath)
                continue;
            // size() counts bytes, which equals columns here because the texts are plain ASCII.
            EXPECT_LE (each.size(), helpWidth) << each << "\nin\n" << text;
        }
        // Compared with line breaks folded to spaces: the words may be wrapped anywhere, but none
        // may be lost, split or moved.
        EXPECT_NE (oneLine (text).find (oneLine (summary)), std::string::npos) << text;
        EXPECT_NE (oneLine (text).find (oneLine (help)), std::string::npos) << text;
        const auto lines = linesOf (text);
        EXPECT_NE (std::find (lines.begin(), lines.end(), longPath), lines.end()) << "a line of its own:\n" << text;
        // Searched line by line, since a break at the path's space would leave half of it on each
        // of two lines.
        EXPECT_TRUE (std::any_of (lines.begin(), lines.end(),
                                  [&] (const std::string& each) { return each.find (shortPath) != std::string::npos; }))
            << "a path that fits is cut nowhere, not at its space:\n"
            << text;
    }
}

TEST (CommandLine, MessagesFitEightyColumnsAndKeepPathsWhole)
{
    const std::string path = "/home/someone/a clone/build/Kestrune Monitor.aaxplugin";
    // The last argument lists the strings that must not be broken at their spaces. "kestrune-host:
    // cannot load " is 27 characters and the path 54, together 81, so the path moves to the second
    // line and the first ends after "load".
    const auto message = filledMessage ("kestrune-host: ",
                                        "cannot load " + path
                                            + ": it is no AAX module, "
                                              "its binary says so in more words than a line holds",
                                        { path });
    const auto lines = linesOf (message);
    // ASSERT, since front() on an empty vector is undefined and a single line would leave the loop
    // below nothing to check.
    ASSERT_GT (lines.size(), 1u) << message;
    EXPECT_EQ (lines.front(), "kestrune-host: cannot load") << message;
    for (std::size_t i = 1; i < lines.size(); ++i)
    {
        EXPECT_LE (lines[i].size(), helpWidth) << message;
        // rfind from position 0 can match only at the start, so this asks whether the line begins
        // with two spaces.
        EXPECT_EQ (lines[i].rfind ("  ", 0), 0u) << "a continuation begins two spaces in:\n" << message;
    }
    EXPECT_NE (message.find (path + ":"), std::string::npos) << "the path whole:\n" << message;
    // The expected text ends in a line break as the message does, because oneLine turns a final
    // break into one space and the two would differ without it.
    EXPECT_EQ (oneLine (message),
               oneLine ("kestrune-host: cannot load " + path
                        + ": it is no AAX module, its binary says so in more words than a line holds\n"));
    // The list of strings to keep may be left out, and a message that fits still gets its closing
    // line break.
    EXPECT_EQ (filledMessage ("tool: ", "short"), "tool: short\n");

    // A bundle's path inside its binary's: both stay whole, whichever is named first.
    const std::string binary = path + "/Contents/x86_64-linux/Kestrune Monitor.so";
    const auto both = filledMessage ("kestrune-host: ", path + ": no module file at " + binary, { path, binary });
    // The binary's path is 96 characters with three spaces in it, longer than a line of eighty, so
    // its wholeness is checked here and not the width. Protecting just the bundle's path inside it
    // would still allow a break at the space in the file name.
    EXPECT_NE (both.find (binary), std::string::npos) << "the binary's path whole:\n" << both;
}
